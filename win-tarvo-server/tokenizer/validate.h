// Checks, at model load, that a tokenizer's ids fit the embedding table and that the special
// tokens the tokenizer configuration names exist.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

struct TokenizerValidation {
  bool ok = true;
  std::string message;  // the last failure
  int32_t max_id = -1;  // the highest id tokenizer.json can produce
  int32_t vocab_rows = 0;
};

TokenizerValidation validate_tokenizer(const json::Value& tokenizer_json,
                                       const json::Value& tokenizer_config, int32_t vocab_size);

bool tokenizer_scan_ids(TokenizerValidation& v, const json::Value& tokenizer_json,
                        std::set<std::string>& added_contents, int32_t vocab_size);

bool tokenizer_resolves(const std::string& text, const json::Value& tokenizer_json,
                        const std::set<std::string>& added_contents);

}  // namespace quon
