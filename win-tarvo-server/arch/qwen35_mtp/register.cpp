// Installs the head as the engine's draft and reset functions, before main runs. The server
// links this library whole so that the object is kept.
#include "win-tarvo-server/arch/qwen35_mtp/mtp_head.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen35_mtp {
namespace {

const bool kRegistered = [] {
  arch_register_mtp_draft_fn([](const mx::array& token, const mx::array& hidden,
                                const WeightMap& weights, const ModelConfig& config) {
    return draft(token, hidden, weights, config);
  });
  arch_register_mtp_reset_fn([] { reset(); });
  return true;
}();

}  // namespace
}  // namespace quon::qwen35_mtp
