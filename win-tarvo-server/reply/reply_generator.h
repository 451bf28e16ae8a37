// The parsed chat request as the reply paths read it, and the seam through which they run one
// generation: the model's single-sequence generator, a row of the continuous batch, or a script.
#pragma once

#include <optional>
#include <string>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/sample/generate_request.h"
#include "win-tarvo-server/sample/row_decoder.h"
#include "win-tarvo-server/stream/stream_settings.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

struct ChatRequest {
  GenerateRequest generate;  // what the generator receives
  bool stream = false;
  std::optional<std::string> arithmetic_answer;
  json::Value tools;             // the body's "tools", unchanged; null when none
  json::Value messages;          // the cleaned conversation
  StreamOverride weight_stream;  // the body's "weight_stream", parsed
};

class ReplyGenerator {
 public:
  virtual ~ReplyGenerator() = default;

  // Decodes the alternatives of log-probability reports.
  virtual const Tokenizer& tokenizer() const = 0;

  // Runs `request` to its end with the row decoder's callback contract: `on_text` once per
  // generated token (an empty piece while a character is incomplete; false stops generation
  // after that token), then `on_logprob` (when set) with the same piece. Fills the prompt and
  // cached token counts and the cache telemetry of `stats`. Throws with a message on failure.
  virtual void run(const GenerateRequest& request, const RowDecoder::OnText& on_text,
                   const RowDecoder::OnLogprob& on_logprob, GenerateStats& stats) = 0;
};

}  // namespace quon
