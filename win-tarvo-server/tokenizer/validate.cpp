// Tokenizer/model agreement checks over the parsed tokenizer files.
#include "win-tarvo-server/tokenizer/validate.h"

#include <limits>

namespace quon {

namespace {

// Checks that a parsed tokenizer's ids fit a given number of rows and that the special tokens
// named in its configuration can be found. The id scan must come first, because it also fills the
// set of added-token contents that the later lookups consult; if it fails, validation ends there.
// Ids arrive as doubles and are clamped to int32_t, so an id of 3e9 becomes 2147483647 and still
// counts as too large instead of overflowing the cast.
int32_t to_i32(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

void check_special(TokenizerValidation& v, const json::Value& value, const char* field,
                   const json::Value& tokenizer_json, const std::set<std::string>& added) {
  std::string text;
  if (value.is_string()) {
    text = value.str;
  } else if (value.is_object()) {
    text = value["content"].str;
  } else {
    return;
  }
  if (text.empty() || tokenizer_resolves(text, tokenizer_json, added)) return;
  // Each failure overwrites the message, so when both eos_token and bos_token are missing, the
  // bos_token one remains.
  v.ok = false;
  v.message = std::string(field) + " '" + text + "' has no id in the tokenizer";
}

}  // namespace

bool tokenizer_scan_ids(TokenizerValidation& v, const json::Value& tokenizer_json,
                        std::set<std::string>& added_contents, int32_t vocab_size) {
  for (const auto& [token, id] : tokenizer_json["model"]["vocab"].obj) {
    v.max_id = std::max(v.max_id, to_i32(id.num));
  }
  const json::Value& added = tokenizer_json["added_tokens"];
  auto visit = [&](const json::Value& entry) {
    v.max_id = std::max(v.max_id, to_i32(entry["id"].num));
    added_contents.insert(entry["content"].str);
  };
  // Added tokens may come as an array or an object; for an object the keys are ignored and only
  // the entries are read.
  if (added.is_array()) {
    for (const json::Value& e : added.arr) visit(e);
  } else if (added.is_object()) {
    for (const auto& [k, e] : added.obj) visit(e);
  }
  // A vocab_size below 1 turns the range check off. Otherwise ids must lie below it: 11 rows hold
  // ids 0 to 10, so a max_id of 11 fails.
  if (vocab_size < 1 || v.max_id < vocab_size) return true;
  v.ok = false;
  v.message = "token id " + std::to_string(v.max_id) + " >= config vocab_size " +
              std::to_string(vocab_size) + " (embedding OOB)";
  return false;
}

bool tokenizer_resolves(const std::string& text, const json::Value& tokenizer_json,
                        const std::set<std::string>& added_contents) {
  if (text.empty() || added_contents.count(text)) return true;
  const auto& vocab = tokenizer_json["model"]["vocab"];
  return vocab.is_object() && vocab.obj.count(text) > 0;
}

TokenizerValidation validate_tokenizer(const json::Value& tokenizer_json,
                                       const json::Value& tokenizer_config, int32_t vocab_size) {
  TokenizerValidation v;
  v.vocab_rows = vocab_size;
  std::set<std::string> added;
  if (!tokenizer_scan_ids(v, tokenizer_json, added, vocab_size)) return v;
  check_special(v, tokenizer_config["eos_token"], "eos_token", tokenizer_json, added);
  check_special(v, tokenizer_config["pad_token"], "pad_token", tokenizer_json, added);
  check_special(v, tokenizer_config["bos_token"], "bos_token", tokenizer_json, added);
  const json::Value& extra = tokenizer_config["additional_special_tokens"];
  size_t n = extra.is_array() ? extra.arr.size() : extra.is_object() ? extra.obj.size() : 0;
  // Stops once v.ok is false, so an earlier failure skips this list and keeps its message.
  for (size_t i = 0; i < n && v.ok; ++i) {
    // An object's members cannot be taken by index and read as null, as for any lookup miss.
    check_special(v, extra[static_cast<uint64_t>(i)], "additional_special_token", tokenizer_json,
                  added);
  }
  return v;
}

}  // namespace quon
