// The row decoder and the reasoning counter.
#include "win-tarvo-server/sample/row_decoder.h"

#include <algorithm>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/sample/split_streams.h"
#include "win-tarvo-server/sample/tool_gate.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon {
namespace {

constexpr const char kReplacement[] = "\xEF\xBF\xBD";

std::string after_think_close(const std::string& text) {
  size_t close = text.find(split_detail::THINK_CLOSE);
  if (close == std::string::npos) return text;
  return text.substr(close + split_detail::THINK_CLOSE.size());
}

bool has_stops(const std::vector<std::string>& stops) {
  return std::any_of(stops.begin(), stops.end(), [](const std::string& s) { return !s.empty(); });
}

// `show` gets the part of `visible` that may be shown now and `rest` what must wait because it
// could begin a stop string; true when a stop string occurs (show then ends just before it).
bool split_at_stop(const std::vector<std::string>& stops, const std::string& visible,
                   std::string& show, std::string& rest) {
  size_t first = std::string::npos;
  for (const std::string& stop : stops) {
    if (stop.empty()) continue;
    first = std::min(first, visible.find(stop));
  }
  if (first != std::string::npos) {
    show = visible.substr(0, utf8_prefix_boundary(visible, first));
    rest.clear();
    return true;
  }
  size_t keep = 0;
  for (const std::string& stop : stops) {
    for (size_t len = std::min(stop.size() - (stop.empty() ? 0 : 1), visible.size()); len > keep;
         --len) {
      if (visible.compare(visible.size() - len, len, stop, 0, len) == 0) {
        keep = len;
        break;
      }
    }
  }
  size_t cut = utf8_prefix_boundary(visible, visible.size() - keep);
  show = visible.substr(0, cut);
  rest = visible.substr(cut);
  return false;
}

}  // namespace

RowDecoder::RowDecoder(const GenerateRequest& request, const Tokenizer& tokenizer, OnText on_text,
                       OnLogprob on_logprob)
    : request(request),
      tokenizer(tokenizer),
      on_text(std::move(on_text)),
      on_logprob(std::move(on_logprob)),
      own_rng_(request.has_seed),
      rng_(request.seed) {}

void RowDecoder::begin(mx::array logits) {
  eval_note(EvalReason::logits_readback);
  logits.eval();
  // The history is empty, so of the adjustments only the bias acts on the first token.
  if (!request.logit_bias.empty()) {
    logits = apply_penalties_and_bias(logits, emitted, 0.0f, 0.0f, request.logit_bias);
  }
  next_token = pick(logits);
  if (on_logprob) logprob = compute_logprobs(logits, next_token, request.top_logprobs);
  settle();
}

void RowDecoder::advance(mx::array logits) {
  if (request.repetition_penalty > 1.0f) {
    logits = apply_rep_penalty(logits, emitted, request.repetition_penalty);
  }
  logits = apply_penalties_and_bias(logits, emitted, request.presence_penalty,
                                    request.frequency_penalty, request.logit_bias);
  eval_note(EvalReason::logits_readback);
  logits.eval();
  next_token = pick(logits);
  if (on_logprob) logprob = compute_logprobs(logits, next_token, request.top_logprobs);
  settle();
}

void RowDecoder::settle() {
  alive = count < request.max_tokens && !tokenizer.is_end(next_token);
  if (!alive) flush();
}

void RowDecoder::flush() {
  if (stopped_) return;
  // A character still cut off at the end of the row never completes: it shows as U+FFFD
  // rather than as stray bytes.
  std::string visible = held_ + (pending.empty() ? std::string() : std::string(kReplacement));
  held_.clear();
  pending.clear();
  if (visible.empty()) return;
  // Nothing follows any more, so a held stop-string prefix is plain text now; only a stop
  // string inside what remains still cuts it.
  std::string show;
  std::string rest;
  if (split_at_stop(request.policy.stop, visible, show, rest)) {
    stopped_ = true;
  } else {
    show = visible;
  }
  if (!show.empty()) on_text(show);
}

void RowDecoder::resume(int32_t next, std::vector<int32_t> ids, std::string incomplete) {
  // As emit() keeps it: the complete characters; the bytes still waiting are in `pending`.
  text.clear();
  for (int32_t id : ids) text += tokenizer.decode({id});
  text.resize(text.size() - std::min(text.size(), incomplete.size()));
  count = static_cast<int32_t>(ids.size());
  emitted = std::move(ids);
  pending = std::move(incomplete);
  next_token = next;
  settle();
}

bool RowDecoder::emit() {
  if (!alive) return false;
  ++emits;
  std::string piece = utf8_stream_feed(pending, tokenizer.decode({next_token}));
  std::string show = piece;
  std::string rest;
  bool stop = false;
  if (has_stops(request.policy.stop)) {
    stop = split_at_stop(request.policy.stop, held_ + piece, show, rest);
  }
  bool ok = on_text(show);
  if (!ok) {
    alive = false;
    return false;
  }
  if (on_logprob) on_logprob(show, logprob);
  text += piece;
  emitted.push_back(next_token);
  count += 1;
  held_ = std::move(rest);
  if (stop) {
    // Nothing past the stop string is shown, not even bytes still waiting to complete.
    alive = false;
    stopped_ = true;
    pending.clear();
    return false;
  }
  return true;
}

int32_t RowDecoder::pick(const mx::array& logits) {
  ScopedSamplingRng draws(own_rng_ ? &rng_ : nullptr);
  const GeneratePolicyParams& policy = request.policy;
  if (request.has_response_format && in_answer()) {
    // Before the first byte a model that reasons may still open its block; once anything else
    // was written the answer is JSON from there on. Without a closed block a closing tag inside
    // the value would cut it where the reply takes the reasoning out.
    const bool no_block = text.find(split_detail::THINK_CLOSE) == std::string::npos;
    return sample_grammar_token(logits, answer_content(), tokenizer, request.top_k,
                                request.temperature, request.top_p, request.min_p, text.empty(),
                                no_block);
  }
  bool in_region = tool_gate_in_region(policy.think_primed, text);
  if (tool_gate_active(policy.tool_choice, policy.tool_name) &&
      (in_region || tool_gate_forces_call(policy.tool_choice, policy.tool_name))) {
    return sample_tool_token(logits, tool_content(), tokenizer, policy.tool_choice,
                             policy.tool_name, request.top_k, request.temperature, request.top_p,
                             request.min_p, in_region);
  }
  return sample_token(logits, request.top_k, request.temperature, request.top_p, request.min_p);
}

bool RowDecoder::in_answer() const {
  if (text.find(split_detail::THINK_CLOSE) != std::string::npos) return true;
  if (request.policy.think_primed) return false;
  // Without an open reasoning block the answer begins with the first byte.
  return text.find(split_detail::THINK_OPEN) == std::string::npos;
}

std::string RowDecoder::answer_content() const { return after_think_close(text); }

std::string RowDecoder::tool_content() const { return after_think_close(text); }

void ReasoningCount::feed(std::string_view t) {
  uint64_t prev = seen;
  seen = t.size();
  size_t start = 0;
  if (!primed) {
    size_t open = t.find(split_detail::THINK_OPEN);
    if (open == std::string_view::npos) {
      ++content_tokens;
      return;
    }
    start = open + split_detail::THINK_OPEN.size();
  }
  size_t close = t.find(split_detail::THINK_CLOSE, start);
  size_t end =
      close == std::string_view::npos ? t.size() : close + split_detail::THINK_CLOSE.size();
  bool reasoning = prev < end && (primed || prev >= start);
  if (reasoning) {
    ++reasoning_tokens;
  } else {
    ++content_tokens;
  }
}

}  // namespace quon
