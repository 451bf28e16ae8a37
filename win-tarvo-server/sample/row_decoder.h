// Per-row decoding state from the prefill logits to the last token: penalties, the choice of
// sampler (JSON-constrained, tool-call-gated or plain), log-probabilities, UTF-8 hold-back, stop
// strings, and the end of the row. Also the reasoning/content token counter of the usage report.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/tensor.h"
#include "win-tarvo-server/sample/generate_request.h"
#include "win-tarvo-server/sample/sampler.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

// Protocol: begin(prefill logits); then while emit() is true: advance(logits of the new
// position). emit() is called exactly once after each begin or advance.
class RowDecoder {
 public:
  using OnText = std::function<bool(const std::string&)>;
  using OnLogprob = std::function<void(const std::string&, const LogprobResult&)>;

  // `request` and `tokenizer` must outlive the decoder.
  RowDecoder(const GenerateRequest& request, const Tokenizer& tokenizer, OnText on_text,
             OnLogprob on_logprob = {});

  void begin(mx::array logits);
  void advance(mx::array logits);
  // Hands the chosen token's text to on_text; false once the row has ended.
  bool emit();
  int32_t pick(const mx::array& logits);
  // Takes over a row that another decode loop ran so far, as if this decoder had: `ids` were
  // emitted, their text shown but for the incomplete UTF-8 bytes in `pending`, and `next` is
  // picked for the next position. Only for rows without stop strings, whose shown text is
  // never held back.
  void resume(int32_t next, std::vector<int32_t> ids, std::string incomplete);

  bool in_answer() const;
  std::string answer_content() const;
  std::string tool_content() const;

  const GenerateRequest& request;
  const Tokenizer& tokenizer;
  OnText on_text;
  OnLogprob on_logprob;
  std::vector<int32_t> emitted;
  std::string text;     // every emitted token's text, whether shown yet or not
  std::string pending;  // an incomplete UTF-8 sequence waiting for the next token
  int32_t next_token = -1;
  LogprobResult logprob;
  int32_t count = 0;
  // Calls of emit() on a live row: every token handed on, the one whose text ended the row too.
  int32_t emits = 0;
  bool alive = true;

 private:
  // Decides alive after a pick; a row that ends this way flushes what it held back.
  void settle();
  // Splits complete text into what may be shown now and what could still begin a stop string;
  // true when a stop string was found (the shown part then ends just before it).
  bool cut_at_stop(std::string visible, std::string& show);
  void flush();

  std::string held_;  // shown text held back because it may be the start of a stop string
  bool stopped_ = false;
  // A request with a seed draws from a generator of its own, so that its tokens do not depend
  // on what the rows beside it sample.
  bool own_rng_ = false;
  std::mt19937_64 rng_;
};

// Splits emitted tokens into reasoning and content for the usage report.
struct ReasoningCount {
  bool primed = false;
  uint64_t seen = 0;
  int32_t reasoning_tokens = 0;
  int32_t content_tokens = 0;

  // `t` is the whole text emitted so far; each call classifies one token.
  void feed(std::string_view t);
};

}  // namespace quon
