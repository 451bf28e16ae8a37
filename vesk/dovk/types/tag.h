// The tool's tags.
#pragma once

#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

// A tag name with the hash it is listed with, and the list of such pairs; the text shortens the
// hash, while JSON keeps it whole.
struct TagEntry {
  std::string name;
  std::string hash;

  static void describe(record::Fields<TagEntry>& f);
  std::string text() const;
  Json to_json_value() const;
  bool operator==(const TagEntry&) const = default;
};

struct TagReport {
  // An empty list gives an empty text and an empty JSON array.
  std::vector<TagEntry> tags;

  static void describe(record::Fields<TagReport>& f);
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const TagReport&) const = default;
};

}  // namespace vesk::dovk::types
