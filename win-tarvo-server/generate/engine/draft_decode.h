// Greedy speculative decoding on the single-sequence path: the n-gram, self-speculative,
// draft-head and external-draft loops, and the verification step they share. Every emitted
// token is either a draft the target confirmed or the target's own choice, so the text equals
// plain greedy decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/sample/grammar_walker.h"

namespace quon {
namespace spec {

using SteadyTime = std::chrono::steady_clock::time_point;

// The state of one greedy decode. Between steps the target's attention state holds any
// restored prefix and then exactly `history`; `cur` (the target's next choice) is in neither.
struct GreedyRun {
  GreedyRun(const Tokenizer& tokenizer, const StepForward& step, const OnText& on_text,
            int32_t limit, mx::array cur, std::vector<int32_t> history)
      : tokenizer(tokenizer),
        step(step),
        on_text(on_text),
        limit(limit),
        cur(std::move(cur)),
        history(std::move(history)) {}
  const Tokenizer& tokenizer;
  const StepForward& step;
  const OnText& on_text;
  int32_t limit;
  mx::array cur;
  std::vector<int32_t> history;
  int32_t emitted = 0;
  int32_t proposed = 0;          // P: drafts of every kind put to verification
  int32_t accepted = 0;          // A
  int32_t grammar_proposed = 0;  // GP: the grammar-forced share
  int32_t grammar_accepted = 0;  // GA
};

// The id of a one-element token array (evaluates it).
int32_t token_id(mx::array& a);
// The architecture can save the target's attention state.
bool target_can_snapshot();
// Emits the text of one id through the run's callback.
bool emit_text(GreedyRun& run, int32_t id);

bool ngram_local_allowed(bool ngram_off, int32_t proposed, int32_t accepted);
bool greedy_ngram_plain_token(GreedyRun& run);
bool greedy_ngram_emit_cur(GreedyRun& run, int32_t g);
// g is already in the history; verifies [g, drafts...] in one forward, reports the round under
// `source` and emits the confirmed tokens, replaying after a partial acceptance.
bool ngram_apply_verify(GreedyRun& run, int32_t g, const std::vector<int32_t>& drafts,
                        GrammarWalker* walker, int32_t grammar_count, const std::string& source);
bool ngram_verify_partial(GreedyRun& run, int32_t g, int32_t a, int32_t t,
                          const std::vector<int32_t>& drafts);
bool ngram_emit_draft_prefix(GreedyRun& run, const std::vector<int32_t>& drafts, int32_t c);
void ngram_greedy_log_stats(int32_t n, SteadyTime start, SteadyTime end, int64_t proposed,
                            int64_t accepted, int64_t grammar_proposed, int64_t grammar_accepted);

struct NgramSwitches {
  bool experts = false;
  bool grammar = false;
  bool ngram_off = false;
};
NgramSwitches ngram_switches(const ModelConfig& config);
bool greedy_ngram_loop(GreedyRun& run, const NgramSwitches& sw, GrammarWalker& walker);
void greedy_ngram(const GenerateRequest& request, const WeightMap& weights,
                  const ModelConfig& config, const Tokenizer& tokenizer, const StepForward& step,
                  mx::array prefill_logits, const std::vector<int32_t>& prefilled,
                  const OnText& on_text);

// Up to k shallow drafts from the first `exit_layer` layers, between a snapshot of the target's
// state and its restore; none without a snapshot.
std::vector<int32_t> selfspec_draft_tokens(mx::array x, int32_t exit_layer, int32_t k,
                                           const StepForward& step);
bool greedy_selfspec_loop(GreedyRun& run, int32_t exit_layer);
void greedy_selfspec(const GenerateRequest& request, const WeightMap& weights,
                     const ModelConfig& config, const Tokenizer& tokenizer, const StepForward& step,
                     mx::array prefill_logits, const std::vector<int32_t>& prefilled,
                     const OnText& on_text);

struct MtpDraftBlock {
  std::vector<int32_t> tokens;
  std::optional<mx::array> hidden;
};
namespace mtp {
MtpDraftBlock draft_block(int32_t t, const mx::array& hidden, int32_t k, const WeightMap& weights,
                          const ModelConfig& config);
std::vector<int32_t> verify_block(int32_t t, const std::vector<int32_t>& drafts,
                                  const StepForward& step);
}  // namespace mtp
void greedy_mtp(const GenerateRequest& request, const WeightMap& weights, const ModelConfig& config,
                const Tokenizer& tokenizer, const StepForward& step, mx::array prefill_logits,
                const std::vector<int32_t>& prefilled, const OnText& on_text);

}  // namespace spec
}  // namespace quon
