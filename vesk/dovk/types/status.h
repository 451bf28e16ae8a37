// The tool's account of the working tree's changes.
#pragma once

#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

struct StatusReport {
  std::string repository_root;
  std::string branch;
  std::vector<std::string> changed_files;
  std::vector<std::string> added_files;
  std::vector<std::string> modified_files;
  std::vector<std::string> deleted_files;
  std::vector<std::string> renamed_files;

  static void describe(record::Fields<StatusReport>& f);
  // One "{code} {path}" line per changed file, or "Nothing changed.".
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const StatusReport&) const = default;
};

}  // namespace vesk::dovk::types
