// Cross-request prefix reuse. This build restores nothing: every call runs in full.
#include "win-tarvo-server/arch/qwen35/prefix_reuse.h"

namespace quon::qwen35 {

std::optional<mx::array> prefix_reuse_before_prefill(const std::vector<ArchRowState*>&,
                                                     std::vector<mx::array>&,
                                                     std::vector<std::vector<LayerCache>>&,
                                                     std::vector<int32_t>&, const WeightMap&,
                                                     const ModelConfig&) {
  return std::nullopt;
}

void prefix_reuse_row_ended(uint64_t) noexcept {}

}  // namespace quon::qwen35
