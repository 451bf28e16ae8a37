// JSON output requested through "response_format": reading the setting, the incremental scanner
// that tells whether a text can still grow into one JSON value, JSON-constrained sampling, and
// the validator of a finished output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tensor/tensor.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

struct ResponseFormat {
  int32_t kind = 0;    // 0 plain text, 1 "json_object", 2 "json_schema"
  json::Value schema;  // kind 2 only
};

ResponseFormat parse_response_format(const json::Value& body);
bool validate_output(std::string_view text, const ResponseFormat& format);
// Shallow check: "required" members and the single-word "type" of each listed property.
bool schema_ok(const json::Value& value, const json::Value& schema);

struct JsonPrefix {
  bool valid = false;
  bool complete = false;
};
JsonPrefix json_prefix(std::string_view text);

namespace jg {

// Byte-at-a-time recogniser of JSON prefixes. Once `ok` is false it stays false.
struct Scanner {
  enum State : int32_t {
    kValue = 0,
    kArrayStart = 1,
    kKey = 2,
    kObjectStart = 3,
    kAfterKey = 4,
    kAfterValue = 5,
    kString = 6,
    kEscape = 7,
    kNumber = 8,
    kLiteral = 9,
    kDone = 10,
  };

  int32_t state = kValue;
  std::string stack;  // open containers, outermost first: '{' or '['
  bool ok = true;
  bool in_key = false;
  std::string expect;  // letters still due in true, false or null
  int32_t number_state = 0;

  void feed(unsigned char c);
  void start_value(unsigned char c);
  bool scalar_feed(unsigned char c);
  bool number_feed(unsigned char c);

  // A value ended: back into the enclosing container, or done at the top level.
  void end_value() { state = stack.empty() ? kDone : kAfterValue; }
  bool number_complete() const {
    return number_state == 1 || number_state == 2 || number_state == 4 || number_state == 7;
  }
};

}  // namespace jg

// The longest run of whitespace bytes JSON output may hold (line breaks and indentation
// between tokens; spaces inside a string): more is padding, not layout.
inline constexpr size_t kJsonMaxWhitespaceRun = 32;
// The whitespace bytes that end `text`.
size_t json_whitespace_run(std::string_view text);

// A token whose text keeps `answer` a valid JSON prefix of one object: the first byte opens it
// (after a closed reasoning block, line breaks may come first), no run of whitespace exceeds
// kJsonMaxWhitespaceRun, and once the object has closed only an end id follows. With
// `may_open_reasoning` a token that is exactly the reasoning opener is allowed as well (nothing has
// been written: a reasoning block may still open). With `keep_close_out` (no reasoning block has
// closed) no token may complete a closing tag. After 64 refused draws the draw is repeated among
// every token that fits; when none does: the end-of-sequence id.
int32_t sample_grammar_token(const ::tensor::array& logits, std::string_view answer,
                             const Tokenizer& tokenizer, int top_k, float temperature, float top_p,
                             float min_p, bool may_open_reasoning = false,
                             bool keep_close_out = false);

}  // namespace quon
