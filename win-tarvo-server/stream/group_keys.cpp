// Group keys of checkpoint tensors.
#include "win-tarvo-server/stream/group_keys.h"

namespace quon {

namespace {
// An empty prefix never matches, so a layout without a prefix claims no tensor for that group.
bool starts_with(const std::string& s, const std::string& prefix) {
  return !prefix.empty() && s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}
}  // namespace

std::string layer_group_key(const std::string& name, const LayerLayout& layout) {
  if (starts_with(name, layout.layer_prefix) && name.size() > layout.layer_prefix.size()) {
    const size_t first = layout.layer_prefix.size();
    size_t last = first;
    while (last < name.size() && name[last] >= '0' && name[last] <= '9') ++last;
    // The digits are kept as written: "model.layers.007.x" is group "layer.007".
    if (last > first) return "layer." + name.substr(first, last - first);
  }
  if (starts_with(name, layout.embed)) return "embed";
  if (starts_with(name, layout.lm_head)) return "head";
  if (starts_with(name, layout.final_norm)) return "norm";
  return "other";
}

}  // namespace quon
