// Single-sequence generation.
#include "win-tarvo-server/generate/engine/generate.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/generate/engine/deferred_clear.h"
#include "win-tarvo-server/generate/engine/draft_decode.h"
#include "win-tarvo-server/generate/engine/draft_external.h"
#include "win-tarvo-server/generate/engine/handover.h"
#include "win-tarvo-server/generate/engine/model_thread.h"
#include "win-tarvo-server/generate/engine/session_restore.h"
#include "win-tarvo-server/generate/engine/vision_splice.h"
#include "win-tarvo-server/generate/speculative_sources.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/sample/tool_gate.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double rate(double n, double secs) { return secs > 0 ? n / secs : 0.0; }

mx::array token_array(std::vector<int32_t>::const_iterator first,
                      std::vector<int32_t>::const_iterator last) {
  return mx::array(first, {static_cast<int32_t>(last - first)}, mx::int32);
}

// QETA_PREFILL_CHUNK as a decimal integer; 0 or negative: one chunk. Unset: 4096.
int64_t prefill_chunk() {
  const char* v = std::getenv("QETA_PREFILL_CHUNK");
  if (v == nullptr) return 4096;
  return std::strtoll(v, nullptr, 10);
}

}  // namespace

bool prompt_fits_context(int64_t prompt_tokens, int32_t max_tokens, const ModelConfig& config) {
  if (prompt_tokens == 0) return true;
  const int64_t limit = config.max_position_embeddings;
  return limit > 0 && prompt_tokens <= limit && max_tokens >= 0 &&
         limit - prompt_tokens >= max_tokens;
}

std::vector<int32_t> admit_prompt(const GenerateRequest& request, const ModelConfig& config,
                                  const Tokenizer& tokenizer, GenerateStats* stats) {
  std::vector<int32_t> ids = tokenizer.encode(request.prompt);
  if (stats) stats->prompt_tokens = static_cast<uint32_t>(ids.size());
  if (!prompt_fits_context(static_cast<int64_t>(ids.size()), request.max_tokens, config)) {
    throw std::runtime_error(kContextExceeded);
  }
  return ids;
}

mx::array run_logged_prefill(const std::vector<int32_t>& tokens, const WeightMap& weights,
                             const ModelConfig& config, const ArchForwardFn& forward,
                             ForwardDecision& decision) {
  const Clock::time_point start = Clock::now();
  int64_t chunk = prefill_chunk();
  const int64_t n = static_cast<int64_t>(tokens.size());
  // The splice replaces rows of one forward's embeddings, so its prompt must not be split.
  if (g_vision_fwd != nullptr || chunk <= 0) chunk = n;
  mx::array logits(0.0f);
  try {
    decision = select_forward_path(g_weight_stream);
    for (int64_t at = 0; at < n; at += chunk) {
      const int64_t end = std::min(n, at + chunk);
      logits = run_prefill(decision, token_array(tokens.begin() + at, tokens.begin() + end),
                           weights, config, forward, g_weight_stream);
      mx::eval(logits);
    }
  } catch (...) {
    g_vision_fwd = nullptr;  // a failed prefill must not hand its rows to the next request
    throw;
  }
  g_vision_fwd = nullptr;
  const double secs = seconds_since(start);
  std::fprintf(stderr, "[mlx-tarvo] prefill: %zu tok in %.3fs = %.1f tok/s\n", tokens.size(), secs,
               rate(static_cast<double>(tokens.size()), secs));
  return logits;
}

mx::array run_prefill_publishing(const GenerateRequest& request,
                                 const std::vector<int32_t>& whole_prompt,
                                 const std::vector<int32_t>& tokens, int32_t restored,
                                 const WeightMap& weights, const ModelConfig& config,
                                 const ArchForwardFn& forward, ForwardDecision& decision) {
  const int64_t n = static_cast<int64_t>(whole_prompt.size());
  const int64_t b = restored;
  // Image rows are not part of the token list a snapshot is keyed by: a prompt with a pending
  // splice is prefilled in one piece and publishes nothing, so no later prompt with the same pad
  // tokens and another image restores this one's state.
  if (g_vision_fwd != nullptr) {
    return run_logged_prefill(tokens, weights, config, forward, decision);
  }
  if (g_weight_stream == nullptr && !request.session_id.empty() && n > 256) {
    const int64_t boundary = (n - 1) / 256 * 256;
    if (b >= boundary) return run_logged_prefill(tokens, weights, config, forward, decision);
    const auto split = tokens.begin() + (boundary - b);
    (void)run_logged_prefill(std::vector<int32_t>(tokens.begin(), split), weights, config, forward,
                             decision);
    store_session_snapshot(
        request, std::vector<int32_t>(whole_prompt.begin(), whole_prompt.begin() + boundary));
    return run_logged_prefill(std::vector<int32_t>(split, tokens.end()), weights, config, forward,
                              decision);
  }
  mx::array logits = run_logged_prefill(tokens, weights, config, forward, decision);
  if (b == 0) store_session_snapshot(request, whole_prompt);
  return logits;
}

mx::array decode_one(const ForwardDecision& decision, const ArchForwardFn& forward,
                     const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  eval_token_begin();
  return run_prefill(decision, tokens, weights, config, forward, g_weight_stream);
}

int32_t sampled_decode(const GenerateRequest& request, const WeightMap&, const ModelConfig&,
                       const Tokenizer& tokenizer, const StepForward& step,
                       mx::array prefill_logits, const OnText& on_text,
                       const OnLogprob& on_logprob) {
  // The decoder is a batch row's, so that the row can decode in the batch between two steps.
  const std::shared_ptr<BatchSeq> row =
      single_sequence_row(request, tokenizer, on_text, on_logprob);
  RowDecoder& decoder = row->decoder;
  eval_note(EvalReason::logits_readback);
  mx::async_eval(prefill_logits);
  decoder.begin(prefill_logits);
  SingleHandover* handover = active_single_handover();
  while (decoder.alive) {
    if (handover != nullptr && !handover->sampled(row)) break;
    mx::array next = step(mx::array({decoder.next_token}, {1}, mx::int32));
    eval_note(EvalReason::other);
    mx::async_eval(next);
    if (!decoder.emit()) break;
    decoder.advance(next);
  }
  // Each emit handed its token's piece on, also the one whose piece ended the row.
  return decoder.emits;
}

void route_decode(const GenerateRequest& request, const WeightMap& weights,
                  const ModelConfig& config, const Tokenizer& tokenizer,
                  const ArchForwardFn& forward, const ForwardDecision& decision,
                  mx::array prefill_logits, const std::vector<int32_t>& prefilled, int32_t& emitted,
                  const OnText& on_text, const OnLogprob& on_logprob) {
  StepForward step = [&](const mx::array& tokens) {
    return decode_one(decision, forward, tokens, weights, config);
  };
  std::string pending;
  OnText wrapped = [&](const std::string& piece) {
    ++emitted;
    return on_text(utf8_stream_feed(pending, piece));
  };
  const bool greedy = request.top_k <= 1 || request.temperature <= 0;
  // The draft loops pick the plain arg-max: a request whose bias or penalties change the
  // logits goes to the row decoder, which applies them.
  const bool shaped = !request.logit_bias.empty() || request.repetition_penalty != 1.0f ||
                      request.presence_penalty != 0.0f || request.frequency_penalty != 0.0f;
  using Loop =
      void (*)(const GenerateRequest&, const WeightMap&, const ModelConfig&, const Tokenizer&,
               const StepForward&, mx::array, const std::vector<int32_t>&, const OnText&);
  Loop loop = nullptr;
  // Stop strings are cut by the row decoder, so requests with them stay there as well.
  if (on_logprob || request.has_response_format ||
      tool_gate_active(request.policy.tool_choice, request.policy.tool_name) || !greedy || shaped ||
      !request.policy.stop.empty()) {
    loop = nullptr;
  } else if (spec::extdraft_available()) {
    loop = &spec::greedy_extdraft;
  } else if (spec::mtp_available(weights) && arch_last_hidden().has_value()) {
    loop = &spec::greedy_mtp;
  } else if (spec::selfspec_available()) {
    loop = &spec::greedy_selfspec;
  } else {
    if (auto reason = spec::mtp_skip_reason(weights)) {
      std::fprintf(stderr, "[mlx-tarvo] mtp: inactive — %s\n", reason->c_str());
    }
    loop = &spec::greedy_ngram;
  }
  // Other requests that arrive meanwhile decode beside this one in the continuous batch.
  SingleHandover handover(request, config, tokenizer, prefilled.size(), on_text, pending, emitted);
  const Clock::time_point start = Clock::now();
  if (loop == nullptr) {
    // The row decoder's last piece may be the tail of an incomplete character, which is no
    // token: its own count is the one that holds.
    emitted = sampled_decode(request, weights, config, tokenizer, step, std::move(prefill_logits),
                             wrapped, on_logprob);
  } else {
    loop(request, weights, config, tokenizer, step, std::move(prefill_logits), prefilled, wrapped);
    // A character still cut off at the end never completes; the row decoder shows it as
    // U+FFFD, and so does this path, in a piece of its own that adds no token.
    if (!pending.empty()) {
      pending.clear();
      on_text("\xEF\xBF\xBD");
    }
  }
  eval_token_end();
  const double secs = seconds_since(start);
  if (emitted > 0 && secs > 0) {
    std::fprintf(stderr, "[mlx-tarvo] decode:  %d tok in %.3fs = %.1f tok/s\n", emitted, secs,
                 rate(emitted, secs));
  }
}

void run_raw_probe(const ArchForwardFn& forward, const WeightMap& weights,
                   const ModelConfig& config, const mx::array& prefill_logits) {
  const char* v = std::getenv("QETA_RAW");
  if (v == nullptr) return;
  int r = std::atoi(v);
  if (r <= 0) r = 30;
  const int32_t token = sample_greedy(prefill_logits);
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < r; ++i) {
    mx::array out = forward(mx::array({token}, {1}, mx::int32), weights, config);
    mx::eval(out);
  }
  const double secs = seconds_since(start);
  std::fprintf(stderr, "[mlx-tarvo] RAW: %d fwd in %.3fs = %.1f tok/s\n", r, secs, rate(r, secs));
}

void generate(const GenerateRequest& request, const WeightMap& weights, const ModelConfig& config,
              const Tokenizer& tokenizer, const OnText& on_text, GenerateStats* stats,
              const OnLogprob& on_logprob) {
  check_model_thread("generate");
  const ArchForwardFn& forward = ArchRegistry::instance().get(config.arch);
  std::vector<int32_t> tokens = admit_prompt(request, config, tokenizer, stats);
  if (tokens.empty()) {
    drain_generate_cache();
    return;
  }
  const std::vector<int32_t> whole = tokens;
  const int32_t restored = restore_session_prefix(request, tokens, stats);
  splice_vision(request, config, weights, tokens);
  ForwardDecision decision;
  mx::array logits =
      run_prefill_publishing(request, whole, tokens, restored, weights, config, forward, decision);
  if (g_weight_stream == nullptr) run_raw_probe(forward, weights, config, logits);
  int32_t emitted = 0;
  route_decode(request, weights, config, tokenizer, forward, decision, logits, tokens, emitted,
               on_text, on_logprob);
  if (stats != nullptr) stats->completion_tokens = emitted;
  drain_generate_cache();
}

}  // namespace quon
