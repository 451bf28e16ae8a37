// Fuzz target: any bytes split into pieces that rebuild the input, encode and decode back to the
// same bytes through a byte-level tokenizer with added tokens, and stream out as valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "win-tarvo-server/tokenizer/components.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace {

const quon::Tokenizer& tokenizer() {
  static const quon::Tokenizer t = quon::Tokenizer::from_json(quon::json::parse(R"({
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[
      {"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}},
      {"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]},
    "model":{"type":"BPE","vocab":{"a":0,"b":1,"\u0120":2,"\u0120a":3,"aa":4,"aaaa":5},
             "merges":[["\u0120","a"],["a","a"],["aa","aa"]]},
    "decoder":{"type":"ByteLevel"},
    "added_tokens":[{"id":10,"content":"<|x|>"},{"id":11,"content":"<|"},{"id":12,"content":"\n\n"}]})"));
  return t;
}

bool valid_utf8(const std::string& s) {
  std::string pending;
  return quon::utf8_stream_feed(pending, s) == s && pending.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string joined;
  for (const std::string& piece : quon::tok::split_gpt2(text, quon::tok::DigitRun::kOne)) {
    if (piece.empty()) std::abort();
    joined += piece;
  }
  if (joined != text) std::abort();

  // The vocabulary lacks most bytes; only texts it covers can come back whole.
  const quon::Tokenizer& t = tokenizer();
  std::string covered;
  for (char c : text) covered += (c == 'a' || c == ' ' || c == 'b') ? c : 'a';
  if (t.decode(t.encode(covered)) != covered) std::abort();
  (void)t.encode(text);

  // Streaming in chunks of varying size emits only valid UTF-8.
  std::string pending, out;
  for (size_t i = 0; i < size;) {
    size_t n = 1 + data[i] % 5;
    out += quon::utf8_stream_feed(pending, text.substr(i, n));
    i += n;
  }
  if (!valid_utf8(out) || pending.size() > 3) std::abort();
  if (quon::tok::byte_level_decode(quon::tok::byte_level_encode(text)) != text) std::abort();
  return 0;
}
