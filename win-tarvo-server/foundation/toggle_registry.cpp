// The toggle catalogue singleton.
#include "win-tarvo-server/foundation/toggle_registry.h"

#include <algorithm>
#include <stdexcept>

namespace quon {

namespace {
// The registration units live in their own files of a static library; this kept reference to
// their anchors makes every program that uses the registry link all of them.
[[gnu::used]] const int* const kAnchors[] = {
    &draft_governor_toggle_anchor, &track12_async_toggles_anchor, &track15_gdn_toggles_anchor,
    &track11_12_toggles_anchor};
}  // namespace

ToggleRegistry& ToggleRegistry::instance() {
  static ToggleRegistry registry;
  return registry;
}

void ToggleRegistry::reg(const ToggleSpec& spec) { entries_.insert_or_assign(spec.name, spec); }

bool ToggleRegistry::has(const std::string& name) const { return entries_.count(name) != 0; }

std::vector<std::string> ToggleRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, spec] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

const ToggleSpec& ToggleRegistry::get(const std::string& name) const {
  auto it = entries_.find(name);
  if (it == entries_.end()) throw std::out_of_range("ToggleRegistry: no toggle '" + name + "'");
  return it->second;
}

ToggleRegistration::ToggleRegistration(std::initializer_list<ToggleSpec> specs) {
  for (const ToggleSpec& s : specs) ToggleRegistry::instance().reg(s);
}

}  // namespace quon
