// The tool's branches and the current one.
#pragma once

#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

// Holds the branch names and the current one; text() stars the name equal to current, so a current
// missing from branches leaves every line unmarked.
struct BranchReport {
  std::string current;
  std::vector<std::string> branches;

  static void describe(record::Fields<BranchReport>& f);
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const BranchReport&) const = default;
};

}  // namespace vesk::dovk::types
