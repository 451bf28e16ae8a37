// Chat request parsing: defaults, every member the parser reads, the cleaned conversation and
// the refusals of malformed or unbounded members.
#include "win-tarvo-server/chat/chat_request.h"

#include <gtest/gtest.h>

#include <string>

#include "win-tarvo-server/sample/sampling_defaults.h"

namespace quon {
namespace {

// Drives the parser with small JSON bodies and compares the resulting fields, or the exact refusal
// text, with expected values. The helper here builds a chat format with short visible markers, so
// a rendered prompt can be compared as a whole string. parse feeds that format and a generation
// prompt to parse_chat_request. Groups of related inputs sit in case tables, looped over with the
// body printed on failure. The tool choice test adds check_tool_choice after parsing, as that
// check is not part of parsing.
ChatFormat plain() {
  ChatFormat f;
  f.user = {"<u>", "</u>"};
  f.system = {"<s>", "</s>"};
  f.assistant_open = "<a>";
  f.assistant_close = "</a>";
  return f;
}

// The default generation prompt holds no think tags; tests about thinking pass their own.
ChatRequest parse(const std::string& body, const std::string& gen = "<a>") {
  return parse_chat_request(json::parse(body), gen, plain());
}

TEST(ChatRequestParse, EmptyBodyTakesTheDefaults) {
  // Sampling defaults are shared state outside the request. Clearing them makes the built-in 0.7,
  // 40 and 1.0 show through, whatever was set before.
  set_sampling_defaults({});
  ChatRequest r = parse("{}");
  EXPECT_FALSE(r.stream);
  EXPECT_EQ(r.generate.max_tokens, 512);
  EXPECT_EQ(r.generate.policy.tool_choice, "auto");
  EXPECT_FLOAT_EQ(r.generate.temperature, 0.7f);
  EXPECT_EQ(r.generate.top_k, 40);
  EXPECT_FLOAT_EQ(r.generate.top_p, 1.0f);
  EXPECT_FALSE(r.arithmetic_answer.has_value());
  // With no "messages" member the conversation stays null instead of becoming an empty array.
  EXPECT_TRUE(r.messages.is_null());
}

TEST(ChatRequestParse, MembersFillTheRequest) {
  // Several values are chosen to reach an edge: the key " 7" has a leading space, and top_logprobs
  // of 50 is over the cap of 20. The named function "get" has no tools list beside it, which
  // parsing accepts because the list is checked elsewhere.
  ChatRequest r = parse(R"({"messages":[{"role":"user","content":"hi there"}],"stream":true,
    "stream_options":{"include_usage":true},"session_id":"s1","max_tokens":33,"temperature":0.2,
    "top_k":5,"top_p":0.9,"min_p":0.05,"seed":7,"repetition_penalty":1.1,"presence_penalty":0.3,
    "frequency_penalty":0.4,"logit_bias":{"42":5," 7":-1},"logprobs":true,"top_logprobs":50,
    "tool_choice":{"type":"function","function":{"name":"get"}},
    "response_format":{"type":"json_object"},"stop":["END","x"]})");
  const GenerateRequest& g = r.generate;
  EXPECT_TRUE(r.stream);
  EXPECT_TRUE(g.include_usage);
  EXPECT_EQ(g.session_id, "s1");
  EXPECT_EQ(g.max_tokens, 33);
  EXPECT_FLOAT_EQ(g.temperature, 0.2f);
  EXPECT_EQ(g.top_k, 5);
  EXPECT_FLOAT_EQ(g.top_p, 0.9f);
  EXPECT_FLOAT_EQ(g.min_p, 0.05f);
  EXPECT_TRUE(g.has_seed);
  EXPECT_EQ(g.seed, 7u);
  EXPECT_FLOAT_EQ(g.repetition_penalty, 1.1f);
  EXPECT_FLOAT_EQ(g.presence_penalty, 0.3f);
  EXPECT_FLOAT_EQ(g.frequency_penalty, 0.4f);
  ASSERT_EQ(g.logit_bias.size(), 2u);
  EXPECT_FLOAT_EQ(g.logit_bias.at(42), 5.0f);
  EXPECT_FLOAT_EQ(g.logit_bias.at(7), -1.0f);
  EXPECT_TRUE(g.logprobs);
  EXPECT_EQ(g.top_logprobs, 20);
  EXPECT_EQ(g.policy.tool_choice, "named");
  EXPECT_EQ(g.policy.tool_name, "get");
  EXPECT_TRUE(g.has_response_format);
  EXPECT_EQ(g.policy.stop, (std::vector<std::string>{"END", "x"}));
  // The user text appears between its markers and the generation prompt follows. Nothing is
  // appended, since "hi there" is not arithmetic.
  EXPECT_EQ(g.prompt, "<u>hi there</u><a>");
}

TEST(ChatRequestParse, TopLogprobsBelowZeroLeavesLogprobsAsGiven) {
  // A negative count is raised to 0 and, not being positive, does not switch logprobs on.
  ChatRequest r = parse(R"({"top_logprobs":-3})");
  EXPECT_EQ(r.generate.top_logprobs, 0);
  EXPECT_FALSE(r.generate.logprobs);
  // A single stop string gives the same one-element list as an array would.
  EXPECT_EQ(parse(R"({"stop":"END"})").generate.policy.stop, std::vector<std::string>{"END"});
  EXPECT_EQ(parse(R"({"tool_choice":"none"})").generate.policy.tool_choice, "none");
}

TEST(ChatRequestParse, ArithmeticShortcutAndItsLimits) {
  ChatRequest r = parse(R"({"messages":[{"role":"user","content":"2+2"}]})");
  ASSERT_TRUE(r.arithmetic_answer.has_value());
  EXPECT_EQ(*r.arithmetic_answer, "4");
  // 8 and a top_k of 1 come from the text looking like arithmetic, not from the answer being
  // known, so they would apply if the model had to reply.
  EXPECT_EQ(r.generate.max_tokens, 8);
  EXPECT_EQ(r.generate.top_k, 1);
  EXPECT_TRUE(r.generate.prompt.ends_with("Answer with only the final numeric result.\n"));
  // A null max_tokens still names the key: the arithmetic cut does not apply.
  EXPECT_EQ(parse(R"({"max_tokens":null,"messages":[{"role":"user","content":"2+2"}]})")
                .generate.max_tokens,
            512);
  // A forced tool call rules out the ready answer, because the reply has to contain a call.
  EXPECT_FALSE(parse(R"({"tool_choice":"required","messages":[{"role":"user","content":"2+2"}]})")
                   .arithmetic_answer.has_value());
  // The same sum sent as a text part is not recognised, since only plain string content is read as
  // the last user text.
  EXPECT_FALSE(parse(R"({"messages":[{"role":"user","content":[{"type":"text","text":"2+2"}]}]})")
                   .arithmetic_answer.has_value());
}

TEST(ChatRequestParse, BothNamesOfTheOutputLimitAreReadAndTheSmallerWins) {
  // Shared by the rows that need an arithmetic turn, where the limit would be 8 if neither key
  // were present.
  const std::string sum = R"("messages":[{"role":"user","content":"2+2"}])";
  struct Case {
    std::string body;
    int32_t max_tokens;
  } cases[] = {
      {R"({"max_completion_tokens":3})", 3},
      {R"({"max_tokens":10,"max_completion_tokens":3})", 3},
      {R"({"max_tokens":3,"max_completion_tokens":10})", 3},
      {R"({"max_tokens":null,"max_completion_tokens":7})", 7},
      {"{" + sum + R"(,"max_completion_tokens":20})", 20},
      // Either key named, even as null, keeps the arithmetic cut away.
      {"{" + sum + R"(,"max_completion_tokens":null})", 512},
      {"{" + sum + "}", 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.body).generate.max_tokens, c.max_tokens) << c.body;
  }
}

TEST(ChatRequestParse, MessagesAreCleanedForTheTemplate) {
  ChatRequest r = parse(R"({"messages":[{"role":"user","content":"/no_think hello"},
    {"role":"assistant","content":"<think>plan</think>answer"},{"role":"user","content":"go"}]})");
  // The assistant's earlier thinking is gone and only its answer stays in the conversation.
  EXPECT_EQ(r.messages[1]["content"].str, "answer");
  // Checks that the tag is absent without fixing what white space remains around "hello".
  EXPECT_EQ(r.messages[0]["content"].str.find("/no_think"), std::string::npos);
  EXPECT_EQ(r.messages[2]["content"].str, "go");
}

TEST(ChatRequestParse, ThinkPrimedFollowsTheGenerationPrompt) {
  // An opening tag left unclosed primes thinking. In the next case the closing tag comes later in
  // the prompt, so the block is already over, and with no tags there is nothing to prime.
  EXPECT_TRUE(parse("{}", "<a><think>\n").generate.policy.think_primed);
  EXPECT_FALSE(parse("{}", "<a><think>\n\n</think>\n\n").generate.policy.think_primed);
  EXPECT_FALSE(parse("{}", "<a>").generate.policy.think_primed);
}

TEST(ChatRequestParse, MalformedOrUnboundedMembersAreRefusedWithTheirName) {
  std::string many_stops = "[";
  // The loop runs to the limit inclusive, giving 17 strings, the smallest count that is refused.
  // The two loops below pass their limits by one in the same way, with 1025 entries and 4097
  // messages.
  for (size_t i = 0; i <= kMaxStopStrings; ++i)
    many_stops += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
  many_stops += "]";
  std::string many_bias = "{";
  // Keys are the numbers 0 to 1024, so each is a valid token id and the entry count is the only
  // thing wrong.
  for (size_t i = 0; i <= kMaxLogitBiasEntries; ++i) {
    many_bias += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  }
  many_bias += "}";
  std::string many_messages = "[";
  for (size_t i = 0; i <= kMaxChatMessages; ++i) {
    many_messages +=
        i ? ",{\"role\":\"user\",\"content\":\"a\"}" : "{\"role\":\"user\",\"content\":\"a\"}";
  }
  many_messages += "]";
  // Each row has one fault, so its message does not depend on the order in which members are
  // checked. The row with limits 5 and -1 shows that a good first limit does not hide a bad second
  // one.
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"[]", "request body must be a JSON object"},
      {R"({"max_tokens":0})", "max_tokens must be at least 1"},
      {R"({"max_tokens":-5})", "max_tokens must be at least 1"},
      {R"({"max_tokens":"100"})", "max_tokens must be a number"},
      {R"({"max_tokens":1e12})", "max_tokens is out of range"},
      {R"({"max_completion_tokens":0})", "max_completion_tokens must be at least 1"},
      {R"({"max_tokens":5,"max_completion_tokens":-1})",
       "max_completion_tokens must be at least 1"},
      {R"({"max_completion_tokens":"3"})", "max_completion_tokens must be a number"},
      {R"({"temperature":-1})", "temperature must not be negative"},
      {R"({"top_k":"a"})", "top_k must be a number"},
      {R"({"stream":"yes"})", "stream must be a boolean"},
      {R"({"messages":"hi"})", "messages must be an array"},
      {R"({"logit_bias":{"abc":1}})", "logit_bias keys must be token ids, got \"abc\""},
      {R"({"logit_bias":{"7a":1}})", "logit_bias keys must be token ids, got \"7a\""},
      {R"({"logit_bias":{"99999999999":1}})",
       "logit_bias keys must be token ids, got \"99999999999\""},
      {R"({"logit_bias":{"-1":1}})", "logit_bias keys must be token ids, got \"-1\""},
      {R"({"logit_bias":{"3":"x"}})", "logit_bias values must be numbers"},
      {R"({"logit_bias":[1]})", "logit_bias must be an object"},
      {R"({"logit_bias":)" + many_bias + "}", "logit_bias holds more than 1024 entries"},
      {R"({"stop":5})", "stop must be a string or an array of strings"},
      {R"({"stop":["a",5]})", "stop must hold only strings"},
      {R"({"stop":)" + many_stops + "}", "stop holds more than 16 strings"},
      {R"({"stop":")" + std::string(kMaxStopBytes + 1, 'z') + "\"}",
       "a stop string is longer than 1024 bytes"},
      {R"({"messages":)" + many_messages + "}", "messages holds more than 4096 messages"},
      {R"({"tool_choice":3})", "tool_choice must be a string or an object naming a function"},
      {R"({"session_id":3})", "session_id must be a string"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.body);
      // Records the failure without leaving the loop, so the remaining rows still run. The body is
      // cut to 80 characters because some rows are thousands of bytes long.
      ADD_FAILURE() << "accepted: " << c.body.substr(0, 80);
    } catch (const ChatRequestError& e) {
      // The whole text is compared, so a reworded message in the parser needs the same change
      // here. An exception of another type is not caught and fails the test.
      EXPECT_EQ(std::string(e.what()), c.message) << c.body.substr(0, 80);
    }
  }
}

TEST(ChatRequestParse, ToolChoiceThatDemandsACallNeedsItsFunction) {
  // Lists one function, "put", so asking for "get" fails on the name while "put" and "required"
  // pass.
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"put","parameters":{}}}])";
  struct Case {
    std::string body;
    std::string message;  // empty: accepted
  } cases[] = {
      {R"({"tool_choice":"required"})",
       "tool_choice \"required\" needs at least one tool in \"tools\""},
      {R"({"tool_choice":"required","tools":[]})",
       "tool_choice \"required\" needs at least one tool in \"tools\""},
      {R"({"tool_choice":{"type":"function","function":{"name":"get"}},)" + tools + "}",
       "tool_choice names function get, which \"tools\" does not list"},
      {R"({"tool_choice":"required",)" + tools + "}", ""},
      {R"({"tool_choice":{"type":"function","function":{"name":"put"}},)" + tools + "}", ""},
      {R"({"tool_choice":"auto"})", ""},
      {R"({"tool_choice":"none"})", ""},
  };
  for (const Case& c : cases) {
    // Declared afresh for each row, so it stays empty when nothing is thrown and matches the rows
    // that expect acceptance.
    std::string error;
    try {
      // Parsing and checking share one try block. The parser accepts each of these bodies, so the
      // expected messages come from check_tool_choice.
      check_tool_choice(parse(c.body));
    } catch (const ChatRequestError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.message) << c.body;
  }
}

}  // namespace
}  // namespace quon
