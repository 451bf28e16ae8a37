// Single-sequence generation on the model thread: admit the prompt, reuse stored attention
// state, splice image rows, prefill in chunks, decode through the row decoder and stream text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/forward_path.h"
#include "win-tarvo-server/sample/generate_request.h"
#include "win-tarvo-server/sample/row_decoder.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

using OnText = std::function<bool(const std::string&)>;
using OnLogprob = std::function<void(const std::string&, const LogprobResult&)>;
using StepForward = std::function<mx::array(const mx::array& tokens)>;

// Errors are exceptions; text leaves through on_text (false asks generation to stop).
void generate(const GenerateRequest& request, const WeightMap& weights, const ModelConfig& config,
              const Tokenizer& tokenizer, const OnText& on_text, GenerateStats* stats,
              const OnLogprob& on_logprob = {});

// What a request that the serving context cannot hold is told, by the route before any reply
// and by admission on the model thread.
inline constexpr const char* kContextExceeded =
    "prompt plus output exceeds admitted serving context";

// Whether a prompt of `prompt_tokens` tokens leaves room for `max_tokens` more in the serving
// context; an empty prompt is always admitted.
bool prompt_fits_context(int64_t prompt_tokens, int32_t max_tokens, const ModelConfig& config);

// The encoded prompt; throws kContextExceeded.
std::vector<int32_t> admit_prompt(const GenerateRequest& request, const ModelConfig& config,
                                  const Tokenizer& tokenizer, GenerateStats* stats);
// Logits of the last chunk; fills `decision`.
mx::array run_logged_prefill(const std::vector<int32_t>& tokens, const WeightMap& weights,
                             const ModelConfig& config, const ArchForwardFn& forward,
                             ForwardDecision& decision);
mx::array run_prefill_publishing(const GenerateRequest& request,
                                 const std::vector<int32_t>& whole_prompt,
                                 const std::vector<int32_t>& tokens, int32_t restored,
                                 const WeightMap& weights, const ModelConfig& config,
                                 const ArchForwardFn& forward, ForwardDecision& decision);
mx::array decode_one(const ForwardDecision& decision, const ArchForwardFn& forward,
                     const mx::array& tokens, const WeightMap& weights, const ModelConfig& config);
void route_decode(const GenerateRequest& request, const WeightMap& weights,
                  const ModelConfig& config, const Tokenizer& tokenizer,
                  const ArchForwardFn& forward, const ForwardDecision& decision,
                  mx::array prefill_logits, const std::vector<int32_t>& prefilled, int32_t& emitted,
                  const OnText& on_text, const OnLogprob& on_logprob);
// Returns the number of tokens generated.
int32_t sampled_decode(const GenerateRequest& request, const WeightMap& weights,
                       const ModelConfig& config, const Tokenizer& tokenizer,
                       const StepForward& step, mx::array prefill_logits, const OnText& on_text,
                       const OnLogprob& on_logprob);
// QETA_RAW: timed plain forwards on the arg-max token of the prefill.
void run_raw_probe(const ArchForwardFn& forward, const WeightMap& weights,
                   const ModelConfig& config, const mx::array& prefill_logits);

}  // namespace quon
