// A second model loaded beside the target drafts for it. Its ids go to the target unchanged, so
// it is used only when both tokenise identically; the verdict is decided again after each load.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "win-tarvo-server/generate/engine/draft_decode.h"

namespace quon {
namespace spec {

struct DraftModelSlot {
  bool tried = false;
  bool loaded = false;
  WeightMap weights;
  ModelConfig config;
  ArchForwardFn forward;
};

DraftModelSlot& extdraft_slot();
// QETA_DRAFT_MODEL is set and the draft tokenises as the loaded target does.
bool extdraft_available();
bool extdraft_vocab_compatible();
// Forgets the verdict: the next request compares the draft with the newly loaded target.
void extdraft_model_loaded();
void extdraft_try_load();
void extdraft_eval_after_load();

// The draft model's forwards, snapshots and restores run on their own sequence.
class DraftSeqGuard {
 public:
  DraftSeqGuard();
  ~DraftSeqGuard();
  DraftSeqGuard(const DraftSeqGuard&) = delete;
  DraftSeqGuard& operator=(const DraftSeqGuard&) = delete;

 private:
  uint64_t saved_;
};

mx::array extdraft_fwd(const mx::array& tokens);
std::shared_ptr<ArchCacheSnapshot> extdraft_cache_snap();
void extdraft_cache_restore(std::shared_ptr<ArchCacheSnapshot> snap);
void extdraft_prefill(const std::vector<int32_t>& tokens);
std::vector<int32_t> extdraft_draft_tokens(mx::array x, int32_t k,
                                           std::vector<std::shared_ptr<ArchCacheSnapshot>>* snaps);
bool extdraft_plain(GreedyRun& run, int32_t g);
bool extdraft_round(GreedyRun& run, int32_t g, int32_t k);
// Rewinds and feeds the draft model so that its state covers exactly history[base..].
void extdraft_align(const std::vector<std::shared_ptr<ArchCacheSnapshot>>& snaps,
                    const std::vector<int32_t>& history, uint64_t base,
                    const std::vector<int32_t>& fed);
void greedy_extdraft_run(const GenerateRequest& request, const WeightMap& weights,
                         const ModelConfig& config, const Tokenizer& tokenizer,
                         const StepForward& step, mx::array prefill_logits,
                         const std::vector<int32_t>& prefilled, const OnText& on_text);
void greedy_extdraft(const GenerateRequest& request, const WeightMap& weights,
                     const ModelConfig& config, const Tokenizer& tokenizer, const StepForward& step,
                     mx::array prefill_logits, const std::vector<int32_t>& prefilled,
                     const OnText& on_text);

}  // namespace spec
}  // namespace quon
