// The whole JSON reply from scripted token pieces: finish reasons, stop strings wherever they
// fall, reasoning removal, tool calls and tool choice, structured output, log-probabilities.
#include "win-tarvo-server/reply/complete_reply.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "win-tarvo-server/foundation/shutdown.h"
#include "win-tarvo-server/reply/test_script.h"

namespace quon {
namespace {

using reply_test::pieces;
using reply_test::ScriptedGenerator;

// Feeds scripted pieces to the reply builder and compares the whole JSON body as an exact string,
// so member order and spacing count too. Each table row holds the pieces, an optional change to a
// default request and the parts of the body that vary; body_of puts the expected text together
// around them. Separate tests cover log-probabilities with usage, the response's headers, a
// failing generator and a shutdown in mid-generation. The shutdown case runs in a child process
// because it sets a process-wide flag.
struct Case {
  const char* name;
  std::vector<std::string> pieces;
  // Left empty when the default request will do; the loop tests for that before calling it.
  std::function<void(ChatRequest&)> setup;
  std::string message;  // members after "role"
  std::string finish;
  // Equals the number of pieces handed to the callback, including one that completes a stop
  // string.
  int completion_tokens;
  // Raw JSON placed after total_tokens, so it has to start with its own comma.
  std::string usage_extra = "";
};

const ChunkHead kHead{"chatcmpl-w", 11, "org/m"};
// Repeats the id, creation time and model of kHead by hand; a change to one needs the same change
// in the other.
const std::string kOpen =
    R"({"id":"chatcmpl-w","object":"chat.completion","created":11,"model":"org/m","choices":[)";

// Prompt tokens are fixed at 0, which is why the total is printed from the completion count alone.
// A test with prompt tokens has to spell out its own body.
std::string body_of(const std::string& message, const std::string& finish, int completion,
                    const std::string& usage_extra = "") {
  return kOpen + R"({"index":0,"message":{"role":"assistant",)" + message +
         R"(},"finish_reason":")" + finish +
         R"("}],"usage":{"prompt_tokens":0,"completion_tokens":)" + std::to_string(completion) +
         R"(,"total_tokens":)" + std::to_string(completion) + usage_extra + "}}";
}

TEST(CompleteReply, BodiesFromScriptedPieces) {
  auto stop_end = [](ChatRequest& r) { r.generate.policy.stop = {"END"}; };
  auto tools = [](ChatRequest& r) {
    r.tools = json::parse(R"([{"type":"function","function":{"name":"get"}}])");
  };
  const std::string call = R"(<tool_call>{"name":"get","arguments":{"a":1}}</tool_call>)";
  // The reasoning rows count the pieces after the opening tag up to and including the closing one:
  // "hmm" and "</think>" give 2, while an unclosed "hmm" gives 1. The max_tokens row relies on the
  // generator to end after "ab", since the text callback does not look at the limit; 2 tokens of 2
  // then read as "length".
  const std::vector<Case> cases = {
      {"end of sequence below max_tokens",
       {"Hi", " there"},
       {},
       R"("content":"Hi there")",
       "stop",
       2},
      {"max_tokens reached",
       {"a", "b", "c"},
       [](ChatRequest& r) { r.generate.max_tokens = 2; },
       R"("content":"ab")",
       "length",
       2},
      {"stop string at a piece end",
       {"Hi", "END", "more"},
       stop_end,
       R"("content":"Hi")",
       "stop",
       2},
      {"stop string inside a piece",
       {"Hi", " thereEND. And", "more"},
       stop_end,
       R"("content":"Hi there")",
       "stop",
       2},
      {"stop string across pieces",
       {"Hi E", "N", "D!", "more"},
       stop_end,
       R"("content":"Hi ")",
       "stop",
       3},
      {"empty stop string ends after the first piece",
       {"abc", "def"},
       [](ChatRequest& r) { r.generate.policy.stop = {""}; },
       R"("content":"abc")",
       "stop",
       1},
      {"reasoning is dropped",
       {"<think>", "hmm", "</think>", "\n\n", "Yes"},
       {},
       R"("content":"Yes")",
       "stop",
       5,
       R"(,"completion_tokens_details":{"reasoning_tokens":2})"},
      {"unclosed reasoning is the content",
       {"<think>", "hmm"},
       {},
       R"("content":"<think>hmm")",
       "stop",
       2,
       R"(,"completion_tokens_details":{"reasoning_tokens":1})"},
      {"tool call",
       {"Sure ", call},
       tools,
       R"("content":"","tool_calls":[{"index":0,"id":"call_0","type":"function",)"
       R"("function":{"name":"get","arguments":"{\"a\":1}"}}])",
       "tool_calls",
       2},
      {"tool_choice none strips the blocks",
       {"Sure ", call},
       [&](ChatRequest& r) {
         tools(r);
         // The tools are still offered, but no call may come out, so the block is stripped and the
         // text before it becomes the content. No call is owed either, so 2 tokens below the limit
         // finish with "stop".
         r.generate.policy.tool_choice = "none";
       },
       R"("content":"Sure")",
       "stop",
       2},
      {"structured output keeps a tool-call block as content (no JSON: cut short)",
       {"Sure ", call},
       [&](ChatRequest& r) {
         tools(r);
         // A response format skips tool-call extraction even though tools are present, so the
         // block stays in the content. "Sure " does not begin a JSON value, hence "length".
         r.generate.has_response_format = true;
       },
       R"("content":"Sure <tool_call>{\"name\":\"get\",\"arguments\":{\"a\":1}}</tool_call>")",
       "length",
       2},
      {"structured output that is one whole JSON value stops",
       {"{\"a\":", " [1, 2]", "}\n"},
       [](ChatRequest& r) { r.generate.has_response_format = true; },
       R"("content":"{\"a\": [1, 2]}\n")",
       "stop",
       3},
      {"structured output after a reasoning block",
       {"<think>", "plan", "</think>", "\n\n", "true"},
       [](ChatRequest& r) { r.generate.has_response_format = true; },
       R"("content":"true")",
       "stop",
       5,
       R"(,"completion_tokens_details":{"reasoning_tokens":2})"},
      {"structured output that ends before its value is whole",
       {"{\"a\":", " [1, 2"},
       [](ChatRequest& r) { r.generate.has_response_format = true; },
       R"("content":"{\"a\": [1, 2")",
       "length",
       2},
      {"structured output whose stop string cuts the value",
       {"{\"a\":", " 1END}"},
       [](ChatRequest& r) {
         r.generate.has_response_format = true;
         // The cut leaves {"a": 1 without its closing brace. A stop string was hit, but with a
         // response format only a whole value counts as finished, so the reason is "length".
         r.generate.policy.stop = {"END"};
       },
       R"("content":"{\"a\": 1")",
       "length",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each row keeps one row's changes out of the next.
    ChatRequest request;
    if (c.setup) c.setup(request);
    ScriptedGenerator gen(pieces(c.pieces));
    // The pieces serve as the token count here, as the expected figures show.
    EXPECT_EQ(complete_reply_body(request, gen, kHead),
              body_of(c.message, c.finish, c.completion_tokens, c.usage_extra));
  }
}

TEST(CompleteReply, LogprobsAndUsage) {
  ChatRequest request;
  request.generate.logprobs = true;
  // Reasoning is taken as open from the start, so the script needs no opening tag: "a" and
  // "</think>" make 2 reasoning tokens and only "b" is left as content.
  request.generate.policy.think_primed = true;
  // The first piece carries one alternative, id 2, which the script's tokenizer decodes to
  // "Hello". The last one carries no values and is expected with a log-probability of 0 and an
  // empty list.
  ScriptedGenerator gen({{"a", {-0.5f, {{2, -1.0f}}}}, {"</think>", {-0.25f, {}}}, {"b", {}}});
  // 9 prompt tokens and 3 pieces give the total of 12; the 3 restored tokens show up as
  // cached_tokens and are not added to it.
  gen.stats.prompt_tokens = 9;
  gen.stats.restored_tokens = 3;
  EXPECT_EQ(
      complete_reply_body(request, gen, kHead),
      kOpen +
          R"({"index":0,"message":{"role":"assistant","content":"b"},"logprobs":{"content":[)"
          R"({"token":"a","logprob":-0.5,"bytes":[97],"top_logprobs":[{"token":"Hello","logprob":-1,"bytes":[72,101,108,108,111]}]},)"
          R"({"token":"</think>","logprob":-0.25,"bytes":[60,47,116,104,105,110,107,62],"top_logprobs":[]},)"
          R"({"token":"b","logprob":0,"bytes":[98],"top_logprobs":[]}]},"finish_reason":"stop"}],)"
          R"("usage":{"prompt_tokens":9,"completion_tokens":3,"total_tokens":12,)"
          R"("completion_tokens_details":{"reasoning_tokens":2},"prompt_tokens_details":{"cached_tokens":3}}})");
}

TEST(CompleteReply, SendSetsTheJsonContentType) {
  ChatRequest request;
  ScriptedGenerator gen(pieces({"ok"}));
  httplib::Response response;
  // Goes through the wrapper, since complete_reply_body never touches the response.
  send_complete(request, gen, response, kHead);
  EXPECT_EQ(response.status, -1);  // the server's default of 200 applies
  EXPECT_EQ(response.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(response.body, body_of(R"("content":"ok")", "stop", 1));
}

TEST(CompleteReply, GenerationFailurePropagates) {
  ChatRequest request;
  ScriptedGenerator gen(pieces({"a"}));
  // Makes the script fail, to show that the builder lets the generator's exception out instead of
  // returning a partial body.
  gen.fail_after = 0;
  EXPECT_THROW(complete_reply_body(request, gen, kHead), std::runtime_error);
}

// Plays a script and, as its `at`-th piece is handed over, the process begins to end.
class EndsTheProcessMidway : public ReplyGenerator {
 public:
  // The position counts from zero, so 2 means the third piece.
  EndsTheProcessMidway(std::vector<std::string> texts, int at) : script(pieces(texts)), at_(at) {}
  const Tokenizer& tokenizer() const override { return script.tokenizer(); }
  void run(const GenerateRequest& request, const RowDecoder::OnText& on_text,
           const RowDecoder::OnLogprob& on_logprob, GenerateStats& stats) override {
    int n = 0;
    auto ending = [&](const std::string& piece) {
      // The shutdown is requested before the piece is passed on, so the reply's callback sees the
      // flag on this same piece and refuses it without adding it to the text.
      if (n++ == at_) request_shutdown();
      // The answer must go back to the script unchanged, as a false is what stops it.
      return on_text(piece);
    };
    script.run(request, ending, on_logprob, stats);
  }
  // Public because the death test reads its delivered count.
  ScriptedGenerator script;

 private:
  int at_;
};

// The process's end reaches a whole reply being generated: the generation stops at that token
// and the answer is 503 with the error object, marked for the clients as not to be retried.
// Run in a child, since the process-wide flag is never cleared.
TEST(CompleteReplyDeathTest, TheProcessEndStopsTheGenerationAndAnswers503) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // fork. With position 2, "a" and "b" are accepted and "c" is refused, so 3 pieces count as
  // delivered and "d" and "e" are never handed over. The child reports through stderr and its exit
  // code, the two things the parent can check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ChatRequest request;
        EndsTheProcessMidway gen({"a", "b", "c", "d", "e"}, 2);
        httplib::Response response;
        send_complete(request, gen, response, kHead);
        const json::Value error = json::parse(response.body)["error"];
        std::fprintf(stderr, "status=%d retry=%s delivered=%d code=%s message=%s\n",
                     response.status, response.get_header_value("x-should-retry").c_str(),
                     gen.script.delivered, error["code"].str.c_str(), error["message"].str.c_str());
        std::exit(response.status == 503 &&
                          response.get_header_value("Content-Type") == "application/json"
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0),
      "status=503 retry=false delivered=3 code=server_shutdown message=the server is shutting "
      "down; the reply was not completed");
}

}  // namespace
}  // namespace quon
