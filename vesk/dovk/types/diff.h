// The tool's per-file changes and their totals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

// One changed path, and the totals record that lists such entries; describe binds both to TOML
// keys, and each also gives its text and JSON form.
struct DiffEntry {
  std::string path;
  std::string status;
  // An empty hash or size is left out of the JSON instead of appearing as null.
  std::optional<std::string> old_hash;
  std::optional<std::string> new_hash;
  std::optional<std::uint64_t> old_size;
  std::optional<std::uint64_t> new_size;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_deleted = 0;
  std::string patch;

  static void describe(record::Fields<DiffEntry>& f);
  std::string text() const;
  Json to_json_value() const;
  bool operator==(const DiffEntry&) const = default;
};

struct DiffReport {
  // The totals come from fields of their own and are not summed from entries.
  std::uint64_t files_changed = 0;
  std::uint64_t lines_added = 0;
  std::uint64_t lines_deleted = 0;
  std::vector<DiffEntry> entries;

  static void describe(record::Fields<DiffReport>& f);
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const DiffReport&) const = default;
};

}  // namespace vesk::dovk::types
