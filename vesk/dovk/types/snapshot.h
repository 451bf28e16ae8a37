// The tool's answer to a snapshot: whether it stored one, and what it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

// The outcome of one snapshot call; saved selects which of two sentences text() gives, while the
// TOML and JSON forms carry the other fields in either case.
struct SnapshotReport {
  // Starts as true, so a default-built record reads as saved.
  bool saved = true;
  // When empty, the text shows "?" for it and the JSON has no such key.
  std::optional<std::string> snapshot_id;
  std::optional<std::string> parent_snapshot_id;
  std::string repository_root;
  std::string branch;
  std::vector<std::string> changed_files;
  std::vector<std::string> added_files;
  std::vector<std::string> modified_files;
  std::vector<std::string> deleted_files;
  std::vector<std::string> renamed_files;
  std::uint64_t object_count = 0;
  std::uint64_t bytes_added = 0;
  std::uint64_t bytes_reused = 0;
  std::string verification_status;
  std::string transaction_id;

  static void describe(record::Fields<SnapshotReport>& f);
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const SnapshotReport&) const = default;
};

}  // namespace vesk::dovk::types
