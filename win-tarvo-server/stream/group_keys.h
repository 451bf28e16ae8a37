// Weight-group keys: which group ("embed", "layer.<n>", "norm", "head" or "other") a checkpoint
// tensor belongs to under an architecture's layout. Every persister, the checkpoint split and
// every streamed forward pass name groups this way.
#pragma once

#include <string>

#include "win-tarvo-server/model/layer_layout.h"

namespace quon {

// First rule that applies: "layer." + the digits right after `layer_prefix` (copied verbatim,
// leading zeros kept; no digit there means no layer); "embed"; "head"; "norm"; "other". An empty
// prefix in the layout claims nothing. Pure; never fails.
std::string layer_group_key(const std::string& name, const LayerLayout& layout);

}  // namespace quon
