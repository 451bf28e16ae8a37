// The process-wide governor of speculative draft sources: it switches off a source whose drafts
// stop paying for themselves and re-arms them all on request (a model reload).
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace quon {

class DraftGovernor {
 public:
  static DraftGovernor& instance();

  // Switches a source off or back on; unknown names are added.
  void set_disabled(const std::string& source, bool disabled);
  bool disabled(const std::string& source) const;
  // Re-enables every switched-off source and logs it when any was off.
  void rearm(const std::string& reason);
  // {"enabled":B,"sources":{"name":{"disabled":B},...}}
  std::string json() const;

 private:
  DraftGovernor() = default;
  mutable std::mutex mutex_;
  std::map<std::string, bool> disabled_;
};

}  // namespace quon
