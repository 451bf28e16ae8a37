// Draft sources register their on/off state here; "enabled" reports whether the governor itself
// gates drafts (the draft_self_disable toggle is on by default).
#include "win-tarvo-server/generate/draft_governor.h"

#include <cstdio>

namespace quon {

DraftGovernor& DraftGovernor::instance() {
  static DraftGovernor* governor = new DraftGovernor();
  return *governor;
}

void DraftGovernor::set_disabled(const std::string& source, bool disabled) {
  std::lock_guard<std::mutex> lk(mutex_);
  disabled_[source] = disabled;
}

bool DraftGovernor::disabled(const std::string& source) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = disabled_.find(source);
  return it != disabled_.end() && it->second;
}

void DraftGovernor::rearm(const std::string& reason) {
  std::lock_guard<std::mutex> lk(mutex_);
  bool any = false;
  for (auto& [name, off] : disabled_) {
    any = any || off;
    off = false;
  }
  if (any) {
    std::fprintf(stderr,
                 "[mlx-tarvo] draft-governor: re-armed (%s) — all draft sources re-enabled\n",
                 reason.c_str());
  }
}

std::string DraftGovernor::json() const {
  std::lock_guard<std::mutex> lk(mutex_);
  std::string out = "{\"enabled\":true,\"sources\":{";
  bool first = true;
  for (const auto& [name, off] : disabled_) {
    if (!first) out += ',';
    first = false;
    // Source names are fixed identifiers of the engine, never outside input.
    out += '"' + name + "\":{\"disabled\":" + (off ? "true" : "false") + '}';
  }
  out += "}}";
  return out;
}

}  // namespace quon
