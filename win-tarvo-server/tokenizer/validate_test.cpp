// Tokenizer/model agreement checks on small documents.
#include "win-tarvo-server/tokenizer/validate.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// Runs the validation against one shared document whose highest id, 11, belongs to an added token,
// while its vocabulary only reaches 9. The helper parses a configuration string and passes the row
// count on, so each table row pairs one input with the expected flag and exact message. The last
// test uses its own document to cover a vocabulary stored as an array.
const json::Value& doc() {
  static const json::Value d = json::parse(R"({"model":{"vocab":{"hi":0,"<s>":4,"x":9}},
      "added_tokens":[{"id":10,"content":"<eos>"},{"id":11,"content":"<pad>"}]})");
  return d;
}

TokenizerValidation run(const char* config, int32_t rows) {
  return validate_tokenizer(doc(), json::parse(config), rows);
}

TEST(Validation, RangeCheck) {
  struct Case {
    int32_t rows;
    bool ok;
    const char* message;
  } cases[] = {
      {12, true, ""},
      {11, false, "token id 11 >= config vocab_size 11 (embedding OOB)"},
      {5, false, "token id 11 >= config vocab_size 5 (embedding OOB)"},
      {0, true, ""},
      {-3, true, ""},
  };
  // Twelve rows just cover id 11 and eleven just miss it. Rows of 0 and -3 disable the check, yet
  // max_id is still recorded.
  for (const Case& c : cases) {
    TokenizerValidation v = run("{}", c.rows);
    EXPECT_EQ(v.ok, c.ok) << c.rows;
    EXPECT_EQ(v.message, c.message);
    EXPECT_EQ(v.max_id, 11);
    EXPECT_EQ(v.vocab_rows, c.rows);
  }
}

TEST(Validation, SpecialTokens) {
  struct Case {
    const char* config;
    bool ok;
    const char* message;
  } cases[] = {
      {R"({"eos_token":"<eos>","pad_token":null,"bos_token":"<s>"})", true, ""},
      {R"({"eos_token":{"content":"<eos>","special":true}})", true, ""},
      {R"({"eos_token":{"content":"<nope>"}})", false,
       "eos_token '<nope>' has no id in the tokenizer"},
      {R"({"eos_token":"<a>","bos_token":"<b>"})", false,
       "bos_token '<b>' has no id in the tokenizer"},
      {R"({"eos_token":"","pad_token":7,"bos_token":["<x>"]})", true, ""},
      {R"({"additional_special_tokens":["<pad>","<q>","<r>"]})", false,
       "additional_special_token '<q>' has no id in the tokenizer"},
      {R"({"eos_token":"<a>","additional_special_tokens":["<q>"]})", false,
       "eos_token '<a>' has no id in the tokenizer"},
      {R"({"pad_token":"\u0120hi"})", false, "pad_token '\xC4\xA0hi' has no id in the tokenizer"},
  };
  // Zero rows switch off the range check, leaving only the special-token lookups to fail. The
  // number 7 and the array are neither string nor object, so they are skipped.
  for (const Case& c : cases) {
    TokenizerValidation v = run(c.config, 0);
    EXPECT_EQ(v.ok, c.ok) << c.config;
    EXPECT_EQ(v.message, c.message) << c.config;
  }
}

TEST(Validation, ArrayVocabularyHasNoIds) {
  json::Value d = json::parse(R"({"model":{"vocab":[["a",0],["b",5]]}})");
  std::set<std::string> added;
  EXPECT_FALSE(tokenizer_resolves("a", d, added));
  // No ids are read from the array, so max_id stays -1 and passes the check against one row; the
  // failure comes from the eos_token lookup.
  TokenizerValidation v = validate_tokenizer(d, json::parse(R"({"eos_token":"a"})"), 1);
  EXPECT_EQ(v.max_id, -1);
  EXPECT_EQ(v.message, "eos_token 'a' has no id in the tokenizer");
}

}  // namespace
}  // namespace quon
