// What restoring a snapshot would do to the working tree.
#pragma once

#include <string>
#include <vector>

#include "vesk/dovk/types/report.h"

namespace vesk::dovk::types {

struct RestorePlan {
  std::vector<std::string> create;
  std::vector<std::string> overwrite;
  std::vector<std::string> remove;
  std::vector<std::string> unchanged;

  static void describe(record::Fields<RestorePlan>& f);
  // True when applying the plan would change anything.
  bool has_work() const { return !create.empty() || !overwrite.empty() || !remove.empty(); }
  std::string text() const;
  Result<std::string> render(bool toml) const { return render_report(*this, toml); }
  Json to_json_value() const;
  bool operator==(const RestorePlan&) const = default;
};

}  // namespace vesk::dovk::types
