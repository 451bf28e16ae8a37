// How many bytes one streaming window of a checkpoint takes on a server that streams every
// forward pass straight from the model's own shards, and the checks that it can stream at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "win-tarvo-server/model/layer_layout.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon {

// Whether an architecture has a layer-streaming forward of its own. The generation engine
// installs its registry's answer here; without one no architecture has.
using ArchStreamCheck = std::function<bool(const std::string& arch)>;
void set_arch_stream_check(ArchStreamCheck check);
bool arch_has_stream_forward(const std::string& arch);

// The checks of the inventory in order ("embed", "norm", "head" unless tied, then every decoder
// layer) and the window of two groups of `largest_group` bytes plus the linear-attention
// convolution windows and states of every layer. Throws with the failing check's message.
uint64_t stream_window_over(const LayerLayout& layout, const ModelConfig& config,
                            const std::function<bool(const std::string& group)>& has_group,
                            uint64_t largest_group);

}  // namespace quon
