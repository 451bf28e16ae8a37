// The row decoder over a small byte-level tokenizer and scripted logits: the end of a row
// (max_tokens, end of sequence, consumer refusal, stop strings), UTF-8 hold-back, the answer
// views, log-probabilities, the JSON constraint and the tool-call gate, and ReasoningCount.
#include "win-tarvo-server/sample/row_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/sample/tool_gate.h"

namespace quon {
namespace {

// ids 0..29 are byte-level tokens, 30..33 the tags, 34 the end of sequence. Literals come only
// whole, so every valid JSON prefix has a continuation in this vocabulary.
const char* kTokenizer = R"({
  "model":{"type":"BPE","merges":[],"vocab":{
    "{":0,"}":1,"\"":2,":":3,",":4,"a":5,"b":6,"1":7,"\u0120":8,"\u010a":9,"\u00c3":10,
    "\u00a9":11,"hello":12,"x":13,"EN":14,"D":15,"name":16,"get":17,"[":18,"]":19,"true":20,
    "_weather":21,"arguments":22,"2":23,"c":24,"-":25,".":26,"e":27,"null":28,"false":29}},
  "decoder":{"type":"ByteLevel"},
  "added_tokens":[
    {"id":30,"content":"<think>","special":false},{"id":31,"content":"</think>","special":false},
    {"id":32,"content":"<tool_call>","special":false},
    {"id":33,"content":"</tool_call>","special":false},
    {"id":34,"content":"<|im_end|>","special":true}]})";
constexpr int kVocab = 35;
constexpr int32_t kEos = 34;
enum : int32_t {
  kOpenBrace = 0,
  kCloseBrace = 1,
  kQuote = 2,
  kColon = 3,
  kA = 5,
  kSpace = 8,
  kC3 = 10,
  kA9 = 11,
  kHello = 12,
  kX = 13,
  kEN = 14,
  kD = 15,
  kName = 16,
  kGet = 17,
  kWeather = 21,
  kThink = 30,
  kThinkEnd = 31,
  kToolOpen = 32,
  kToolClose = 33,
};

const Tokenizer& tokenizer() {
  static const Tokenizer t = [] {
    Tokenizer t = Tokenizer::from_json(json::parse(kTokenizer));
    t.eos_id = kEos;
    return t;
  }();
  return t;
}

// Logits that rank `prefs` first (in order), everything else far below.
mx::array ranked(const std::vector<int32_t>& prefs) {
  std::vector<float> v(kVocab, -20.0f);
  float score = 10.0f;
  for (int32_t id : prefs) v[id] = score--;
  return mx::array(v, {kVocab}, mx::float32);
}

struct Row {
  std::vector<std::string> pieces;
  std::string shown;
  bool refuse_second = false;
};

// Drives the decoder through the engine's protocol with logits(step).
template <typename Logits>
void run(RowDecoder& d, Logits logits, int limit = 200) {
  int step = 0;
  d.begin(logits(step++));
  while (d.alive && step < limit) {
    if (!d.emit()) break;
    d.advance(logits(step++));
  }
}

RowDecoder::OnText collect(Row& row) {
  return [&row](const std::string& piece) {
    if (row.refuse_second && row.pieces.size() == 1) return false;
    row.pieces.push_back(piece);
    row.shown += piece;
    return true;
  };
}

GenerateRequest greedy_request() {
  GenerateRequest r;
  r.temperature = 0.0f;
  return r;
}

// A script of greedy picks: step i prefers script[i] (then the end of sequence).
auto script(std::vector<int32_t> ids) {
  return [ids](int step) {
    return ranked({static_cast<size_t>(step) < ids.size() ? ids[step] : kEos});
  };
}

TEST(RowDecoder, EndsOfARow) {
  struct Case {
    const char* what;
    std::vector<int32_t> ids;
    int max_tokens;
    std::vector<std::string> stop;
    bool refuse_second;
    std::string shown;
    std::vector<int32_t> emitted;
  };
  const Case cases[] = {
      {"max_tokens 3", {kA, kA, kA, kA, kA}, 3, {}, false, "aaa", {kA, kA, kA}},
      {"end of sequence is never shown", {kA, kEos, kA}, 10, {}, false, "a", {kA}},
      {"max_tokens 0 ends before any output", {kA}, 0, {}, false, "", {}},
      {"consumer refusal", {kA, kHello, kA}, 10, {}, true, "a", {kA}},
      {"stop string across token boundaries",
       {kA, kEN, kD, kX},
       10,
       {"END"},
       false,
       "a",
       {kA, kEN, kD}},
      {"stop string ending inside a token",
       {kA, kHello, kX},
       10,
       {"ell"},
       false,
       "ah",
       {kA, kHello}},
      {"stop-string prefix shown at the end of the row",
       {kA, kEN, kEos},
       10,
       {"END"},
       false,
       "aEN",
       {kA, kEN}},
      {"stop-string prefix that turns into text",
       {kEN, kX, kA},
       10,
       {"END"},
       false,
       "ENxa",
       {kEN, kX, kA}},
      {"earliest of several stops", {kHello, kX}, 10, {"lo", "el"}, false, "h", {kHello}},
      {"empty stop strings are ignored", {kA, kA}, 10, {""}, false, "aa", {kA, kA}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GenerateRequest req = greedy_request();
    req.max_tokens = c.max_tokens;
    req.policy.stop = c.stop;
    Row row;
    row.refuse_second = c.refuse_second;
    RowDecoder d(req, tokenizer(), collect(row));
    run(d, script(c.ids));
    EXPECT_EQ(row.shown, c.shown);
    EXPECT_EQ(d.emitted, c.emitted);
    EXPECT_EQ(d.count, static_cast<int32_t>(c.emitted.size()));
    EXPECT_FALSE(d.alive);
    EXPECT_FALSE(d.emit());
    EXPECT_EQ(row.shown, c.shown);
  }
}

TEST(RowDecoder, MaxTokensHandsExactlyThatManyPieces) {
  GenerateRequest req = greedy_request();
  req.max_tokens = 3;
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  run(d, script({kA, kHello, kX, kA}));
  EXPECT_EQ(row.pieces, (std::vector<std::string>{"a", "hello", "x"}));
  EXPECT_EQ(d.text, "ahellox");
}

TEST(RowDecoder, SplitCharactersAreHeldUntilComplete) {
  GenerateRequest req = greedy_request();
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  run(d, script({kA, kC3, kA9, kC3}));
  // The last lead byte never completes: it ends the row as U+FFFD, not as a stray byte.
  EXPECT_EQ(row.pieces, (std::vector<std::string>{"a", "", "\xC3\xA9", "", "\xEF\xBF\xBD"}));
  EXPECT_EQ(d.text, "a\xC3\xA9");
}

TEST(RowDecoder, StopStringMidCharacterKeepsTheTextValid) {
  GenerateRequest req = greedy_request();
  req.policy.stop = {"\xA9"};  // a stop string that is only the tail of a character
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  run(d, script({kA, kC3, kA9, kA}));
  EXPECT_EQ(row.shown, "a");
  EXPECT_FALSE(d.alive);
}

TEST(RowDecoder, AnswerViews) {
  struct Case {
    std::string text;
    bool primed;
    bool in_answer;
  };
  const Case cases[] = {
      // Without an open reasoning block the answer begins with the first byte.
      {"", false, true},
      {"1", false, true},
      {"123456789012", false, true},
      {"<think>abc", false, false},
      {"<think>a</think>", false, true},
      {"<think>", false, false},
      {"abc", true, false},
      {"", true, false},
      {"a</think>", true, true},
  };
  GenerateRequest req;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    req.policy.think_primed = c.primed;
    RowDecoder d(req, tokenizer(), [](const std::string&) { return true; });
    d.text = c.text;
    EXPECT_EQ(d.in_answer(), c.in_answer);
  }
  RowDecoder d(req, tokenizer(), [](const std::string&) { return true; });
  d.text = "<think>a</think>{";
  EXPECT_EQ(d.answer_content(), "{");
  EXPECT_EQ(d.tool_content(), "{");
  d.text = "no tags";
  EXPECT_EQ(d.answer_content(), "no tags");
}

TEST(RowDecoder, LogprobsOnThePenalisedLogits) {
  GenerateRequest req = greedy_request();
  req.presence_penalty = 3.0f;
  req.top_logprobs = 2;
  std::vector<std::pair<std::string, LogprobResult>> reports;
  Row row;
  RowDecoder d(
      req, tokenizer(), collect(row),
      [&](const std::string& piece, const LogprobResult& r) { reports.emplace_back(piece, r); });
  // Every step ranks "a" over "x" by 1; after one "a" the presence penalty turns that round.
  auto logits = [](int) { return ranked({kA, kX}); };
  d.begin(logits(0));
  ASSERT_TRUE(d.emit());
  d.advance(logits(1));
  EXPECT_EQ(d.next_token, kX);
  ASSERT_TRUE(d.emit());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].first, "x");
  LogprobResult want =
      compute_logprobs(apply_penalties_and_bias(logits(1), {kA}, 3.0f, 0.0f, {}), kX, 2);
  EXPECT_FLOAT_EQ(reports[1].second.logprob, want.logprob);
  ASSERT_EQ(reports[1].second.top.size(), 2u);
  EXPECT_EQ(reports[1].second.top[0].first, kX);
  EXPECT_EQ(reports[1].second.top[1].first, kA);
}

TEST(RowDecoder, EachStepCountsOneReadbackAndOneSamplingEvaluation) {
  GenerateRequest req = greedy_request();
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  eval_token_begin();
  d.begin(ranked({kA}));
  ASSERT_TRUE(d.emit());
  eval_token_begin();  // publishes the first token's window
  EXPECT_EQ(eval_reason_last(static_cast<int32_t>(EvalReason::logits_readback)), 1);
  EXPECT_EQ(eval_reason_last(static_cast<int32_t>(EvalReason::sampling)), 1);
  d.advance(ranked({kX}));
  eval_token_end();
  EXPECT_EQ(eval_reason_last_calls(), 2);
}

TEST(RowDecoder, JsonConstrainedRowsEndInValidJson) {
  // After a short reasoning block the answer is constrained from its first byte; the logits of
  // every later step are random.
  int eos_endings = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    seed_sampling(seed);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    GenerateRequest req;
    req.has_response_format = true;
    req.temperature = 1.0f;
    req.max_tokens = 40;
    Row row;
    RowDecoder d(req, tokenizer(), collect(row));
    auto logits = [&](int step) {
      if (step == 0) return ranked({kThink});
      if (step == 1) return ranked({kA});
      if (step == 2) return ranked({kThinkEnd});
      std::vector<float> v(kVocab);
      for (float& x : v) x = normal(gen);
      v[kEos] += 1.5f;  // so that rows also end on their own
      return mx::array(v, {kVocab}, mx::float32);
    };
    run(d, logits);
    std::string answer = d.answer_content();
    if (d.next_token == kEos) {
      ++eos_endings;
      EXPECT_TRUE(nlohmann::json::accept(answer)) << answer;
    } else {
      EXPECT_TRUE(json_prefix(answer).valid) << answer;
    }
  }
  EXPECT_GT(eos_endings, 5);
}

// Whole JSON by an independent parser. It refuses numbers beyond the range of a double, which
// JSON itself allows (JSON.parse reads them as infinities), so those are judged by the grammar of
// a number alone.
bool whole_json(const std::string& text) {
  if (nlohmann::json::accept(text)) return true;
  static const std::regex number(R"(\s*-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?\s*)");
  return std::regex_match(text, number) && std::isinf(std::strtod(text.c_str(), nullptr));
}

// Random logits from the first step on, with no reasoning block: the constraint holds from the
// first byte, so every row is a JSON prefix, and one that ended on its own is whole JSON.
TEST(RowDecoder, JsonIsConstrainedFromTheFirstByteWithoutAReasoningBlock) {
  int eos_endings = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    seed_sampling(seed);
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    GenerateRequest req;
    req.has_response_format = true;
    req.temperature = 1.0f;
    req.max_tokens = 40;
    Row row;
    RowDecoder d(req, tokenizer(), collect(row));
    auto logits = [&](int) {
      std::vector<float> v(kVocab);
      for (float& x : v) x = normal(gen);
      v[kEos] += 1.5f;
      v[kThink] -= 100.0f;  // this model never reasons
      v[kHello] += 4.0f;    // and would rather chat
      return mx::array(v, {kVocab}, mx::float32);
    };
    run(d, logits);
    EXPECT_EQ(d.answer_content(), d.text);
    EXPECT_TRUE(json_prefix(d.text).valid) << d.text;
    if (d.next_token == kEos) {
      ++eos_endings;
      EXPECT_TRUE(whole_json(d.text)) << d.text;
    } else {
      EXPECT_EQ(d.count, req.max_tokens) << d.text;
    }
  }
  EXPECT_GT(eos_endings, 5);
}

// The reasoning opener may still come first; after any other byte it is refused like any text
// that is not JSON.
TEST(RowDecoder, JsonRowsMayOpenAReasoningBlockOnlyAtTheStart) {
  GenerateRequest req = greedy_request();
  req.has_response_format = true;
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  const std::vector<std::vector<int32_t>> steps = {
      {kThink}, {kA}, {kThinkEnd}, {kOpenBrace}, {kThink, kCloseBrace}, {kEos}};
  run(d, [&](int step) { return ranked(steps[static_cast<size_t>(step)]); });
  EXPECT_EQ(d.text, "<think>a</think>{}");
  EXPECT_EQ(d.answer_content(), "{}");
  EXPECT_EQ(d.next_token, kEos);
}

// A vocabulary whose 80 best tokens break the value: the constrained sampler still finds the
// one token that fits rather than ending the row with text that is no JSON.
TEST(RowDecoder, JsonSamplingLooksPastTheLikelyTokens) {
  std::string vocab = R"("{":0)";
  for (int i = 1; i <= 80; ++i) vocab += ",\"w" + std::to_string(i) + "\":" + std::to_string(i);
  const Tokenizer t = [&] {
    Tokenizer t = Tokenizer::from_json(
        json::parse(R"({"model":{"type":"BPE","merges":[],"vocab":{)" + vocab +
                    R"(}},"decoder":{"type":"ByteLevel"},"added_tokens":[{"id":81,)"
                    R"("content":"<|end|>","special":true}]})"));
    t.eos_id = 81;
    return t;
  }();
  auto logits = [](float end) {
    std::vector<float> v(82, 0.0f);
    for (int i = 1; i <= 80; ++i) v[i] = 50.0f - static_cast<float>(i) * 0.1f;
    v[81] = end;
    return mx::array(v, {82}, mx::float32);
  };
  for (int top_k : {1, 50}) {
    SCOPED_TRACE(top_k);
    seed_sampling(3);
    // The end would be drawn first, but nothing is complete yet.
    EXPECT_EQ(sample_grammar_token(logits(60.0f), "", t, top_k, 1.0f, 1.0f, 0.0f), 0);
    // After a complete value only its end fits, however unlikely.
    EXPECT_EQ(sample_grammar_token(logits(-100.0f), "{}", t, top_k, 1.0f, 1.0f, 0.0f), 81);
    // A text that is no JSON prefix has no continuation: the row ends.
    EXPECT_EQ(sample_grammar_token(logits(-100.0f), "w1", t, top_k, 1.0f, 1.0f, 0.0f), 81);
  }
}

// The reply is one object: its first byte opens it, whitespace runs stay within the bound, and
// once it has closed only an end id follows, however much the model would rather go on.
TEST(RowDecoder, JsonReplyIsOneObjectWithoutPadding) {
  const std::string spaces(kJsonMaxWhitespaceRun, ' ');
  const Tokenizer t = [] {
    // Byte-level vocabulary: U+0120 stands for a space, U+010A for a line feed; id 8 is one
    // token of kJsonMaxWhitespaceRun spaces.
    std::string run;
    for (size_t i = 0; i < kJsonMaxWhitespaceRun; ++i) run += "\\u0120";
    Tokenizer t = Tokenizer::from_json(json::parse(
        R"({"model":{"type":"BPE","merges":[],"vocab":{"{":0,"1":1,"[":2,"\"a\"":3,":":4,)"
        R"("}":5,"\u0120":6,"\u010a":7,")" +
        run +
        R"(":8}},"decoder":{"type":"ByteLevel"},"added_tokens":[{"id":9,"content":"<|end|>",)"
        R"("special":true},{"id":10,"content":"<|eot|>","special":true}]})"));
    t.eos_id = 9;
    t.end_ids = {10};
    return t;
  }();
  ASSERT_EQ(t.decode({8}), spaces);
  // Logits ranking `order` first to last, every other id far below.
  auto ranked_ids = [](std::vector<int32_t> order) {
    std::vector<float> v(11, -100.0f);
    for (size_t i = 0; i < order.size(); ++i) v[order[i]] = 50.0f - static_cast<float>(i);
    return mx::array(v, {11}, mx::float32);
  };
  struct Case {
    const char* what;
    std::string answer;
    std::vector<int32_t> order;
    bool keep_close_out;
    int32_t want;
  } cases[] = {
      {"a number is no object", "", {1, 2, 6, 0}, true, 0},
      {"nor is leading whitespace without a reasoning block", "", {7, 6, 0}, true, 0},
      {"after a reasoning block a line break may lead", "", {7, 0}, false, 7},
      {"but only before the object", "\n", {1, 0}, false, 0},
      {"a run of the bound's length", "{", {8, 3}, true, 8},
      {"one byte more is padding", "{" + spaces, {6, 7, 3}, true, 3},
      {"a short run after a long one", "{ ", {8, 6, 3}, true, 6},
      {"the closed object ends the row", "{\"a\":1}", {6, 7, 5, 9}, true, 9},
      {"with the end id the model likes best", "{}", {10, 9}, true, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seed_sampling(5);
    EXPECT_EQ(sample_grammar_token(ranked_ids(c.order), c.answer, t, 1, 1.0f, 1.0f, 0.0f, false,
                                   c.keep_close_out),
              c.want);
  }
  EXPECT_EQ(json_whitespace_run("{ \n\t"), 3u);
  EXPECT_EQ(json_whitespace_run("{"), 0u);
}

// A required call whose opener lies past the 80 likelier tokens: the gate still finds it rather
// than end the row, which would answer without the call.
TEST(RowDecoder, RequiredToolCallLooksPastTheLikelyTokens) {
  std::string vocab = R"("w0":0)";
  for (int i = 1; i < 80; ++i) vocab += ",\"w" + std::to_string(i) + "\":" + std::to_string(i);
  const Tokenizer t = [&] {
    Tokenizer t = Tokenizer::from_json(
        json::parse(R"({"model":{"type":"BPE","merges":[],"vocab":{)" + vocab +
                    R"(}},"decoder":{"type":"ByteLevel"},"added_tokens":[{"id":80,)"
                    R"("content":"<tool_call>","special":true},{"id":81,"content":"<|end|>",)"
                    R"("special":true}]})"));
    t.eos_id = 81;
    return t;
  }();
  std::vector<float> v(82, 0.0f);
  for (int i = 0; i < 80; ++i) v[i] = 50.0f - static_cast<float>(i) * 0.1f;
  v[80] = -50.0f;
  v[81] = 60.0f;
  const mx::array logits(v, {82}, mx::float32);
  for (int top_k : {1, 50}) {
    SCOPED_TRACE(top_k);
    seed_sampling(3);
    EXPECT_EQ(sample_tool_token(logits, "", t, "required", "", top_k, 1.0f, 1.0f, 0.0f, true), 80);
    // Where no call is owed, the end still ends the row.
    EXPECT_EQ(sample_tool_token(logits, "", t, "none", "", top_k, 1.0f, 1.0f, 0.0f, true), 81);
  }
}

TEST(RowDecoder, LogitBiasShapesTheFirstTokenToo) {
  GenerateRequest req = greedy_request();
  req.logit_bias = {{kX, 1.5f}};
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  // "a" leads "x" by 1 at every step; the bias turns that round from the first token on.
  run(d, [](int step) { return step < 3 ? ranked({kA, kX}) : ranked({kEos}); });
  EXPECT_EQ(row.shown, "xxx");
}

TEST(RowDecoder, EveryEndIdEndsTheRow) {
  Tokenizer t = tokenizer();
  t.end_ids = {kToolClose};
  GenerateRequest req = greedy_request();
  Row row;
  RowDecoder d(req, t, collect(row));
  run(d, script({kA, kToolClose, kA}));
  EXPECT_EQ(row.shown, "a");
  EXPECT_EQ(d.next_token, kToolClose);
  EXPECT_FALSE(d.alive);
  // The JSON constraint takes any end id once the value is whole.
  req.has_response_format = true;
  Row json_row;
  RowDecoder j(req, t, collect(json_row));
  run(j, script({kOpenBrace, kCloseBrace, kToolClose}));
  EXPECT_EQ(json_row.shown, "{}");
  EXPECT_EQ(j.next_token, kToolClose);
}

TEST(RowDecoder, RequiredToolChoiceForcesTheOpener) {
  GenerateRequest req = greedy_request();
  req.policy.tool_choice = "required";
  req.max_tokens = 3;
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  run(d, [](int) { return ranked({kHello, kEos, kSpace, kToolOpen}); });
  EXPECT_EQ(d.emitted.front(), kToolOpen);
  EXPECT_EQ(row.pieces.front(), "<tool_call>");
}

TEST(RowDecoder, NamedToolChoiceForcesTheName) {
  GenerateRequest req = greedy_request();
  req.policy.tool_choice = "named";
  req.policy.tool_name = "get_weather";
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  // The end of sequence is preferred at every step, text before the opener at the first, and
  // departures from the name while it is written; the gate refuses each of them.
  const std::vector<int32_t> body = {kToolOpen, kOpenBrace, kQuote,      kName,
                                     kQuote,    kColon,     kQuote,      kGet,
                                     kWeather,  kQuote,     kCloseBrace, kToolClose};
  auto logits = [&](int step) {
    if (step == 0) return ranked({kHello, kEos, kToolOpen});
    if (step == 7) return ranked({kEos, kX, kHello, kGet});
    if (step == 8) return ranked({kEos, kX, kGet, kWeather});
    if (static_cast<size_t>(step) < body.size()) return ranked({kEos, body[step]});
    return ranked({kEos});
  };
  run(d, logits);
  EXPECT_EQ(row.shown, R"(<tool_call>{"name":"get_weather"}</tool_call>)");
  EXPECT_EQ(d.next_token, kEos);
}

TEST(RowDecoder, NoneKeepsToolCallsOutOfTheAnswer) {
  GenerateRequest req = greedy_request();
  req.policy.tool_choice = "none";
  req.max_tokens = 2;
  Row row;
  RowDecoder d(req, tokenizer(), collect(row));
  run(d, [](int) { return ranked({kToolOpen, kA}); });
  EXPECT_EQ(row.shown, "aa");
}

// 'r' for a token counted as reasoning, 'c' for content, in feeding order.
std::string kinds(ReasoningCount count, const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    int32_t before = count.reasoning_tokens;
    count.feed(t);
    out += count.reasoning_tokens > before ? 'r' : 'c';
  }
  return out;
}

TEST(ReasoningCount, ClassifiesTokensByWhereTheyStarted) {
  EXPECT_EQ(kinds(ReasoningCount{},
                  {"<thi", "<think>", "<think>ab", "<think>ab</think>", "<think>ab</think>c"}),
            "ccrrc");
  EXPECT_EQ(kinds(ReasoningCount{true}, {"a", "a</think>", "a</think>b", "a</think>b"}), "rrcc");
  EXPECT_EQ(kinds(ReasoningCount{}, {"no", "tags"}), "cc");
}

}  // namespace
}  // namespace quon
