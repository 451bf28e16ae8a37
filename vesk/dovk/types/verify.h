// The tool's check of its stored objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

// Object counts and error messages of one check; text() prints the five counts as stored, without
// testing that they add up.
struct VerifyReport {
  std::uint64_t total_objects = 0;
  std::uint64_t valid = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t reachable = 0;
  std::uint64_t unreachable = 0;
  // Not shown by text(), so a caller who needs the messages must use TOML or JSON.
  std::vector<std::string> errors;

  static void describe(record::Fields<VerifyReport>& f);
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const VerifyReport&) const = default;
};

}  // namespace vesk::dovk::types
