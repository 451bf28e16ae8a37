// The local stream reader's edge table: the chat-completions chunk parser with the text filter
// installed, each body fed cut at every byte boundary so no split of a line, a tag or a
// multi-byte character changes what comes out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/provider/mlx/native/think_filter.h"
#include "vesk/provider/mlx_stream.h"
#include "vesk/provider/stream_test_util.h"

namespace vesk::provider::mlx_stream {
namespace {

using ::testing::ElementsAreArray;
using json = nlohmann::json;

// The strict dump throws on invalid UTF-8, so text put into a frame must not end or begin in the
// middle of a multi-byte character.
std::string frame(const json& chunk, const char* sep = "\n\n") {
  return "data: " + chunk.dump() + sep;
}
std::string delta(const json& d) { return frame({{"choices", {{{"delta", d}}}}}); }

// A parser carries state from one feed to the next, so every run over a body needs a new one with
// its own filter.
ChunkParser make() { return ChunkParser(std::make_unique<think::ThinkEventFilter>()); }

// The name becomes the suffix of the test's name, so it must be unique and made of letters, digits
// and underscores.
struct Case {
  const char* name;
  std::string body;
  std::vector<std::string> expected;
};

class ReaderTable : public ::testing::TestWithParam<Case> {};

TEST_P(ReaderTable, SameEventsAtEveryCut) {
  const Case& c = GetParam();
  // The uncut body comes first, so a wrong expectation shows up here and a failure in the loop
  // points to the splitting alone.
  EXPECT_THAT(testing::parse_split<ChunkParser>(make, c.body, {}), ElementsAreArray(c.expected));
  // Cuts run from 1 to size - 1, which leaves both pieces non-empty. Each cut parses the whole
  // body again, so the work grows with the square of its length.
  for (std::size_t cut = 1; cut < c.body.size(); ++cut) {
    ASSERT_THAT(testing::parse_split<ChunkParser>(make, c.body, {cut}),
                ElementsAreArray(c.expected))
        << "cut at byte " << cut;
  }
}

// The space after the colon is deliberate: the expected call shows the arguments without it, so
// they must be parsed and written out anew.
const std::string kArgs = R"({"path": "naïve.txt"})";

std::string streamed_text_call() {
  std::string body;
  // The loop cuts this text every 4 bytes, and the two bytes of "ï" sit at offsets 58 and 59, the
  // end of the piece that starts at 56. Changing the length of anything before it can split the
  // character and make dump throw.
  const std::string text =
      "Sure.<tool_call>{\"name\": \"read\", \"arguments\": " + kArgs + "}</tool_call>";
  // One token per frame, as a server streams raw model text.
  for (std::size_t i = 0; i < text.size(); i += 4) body += delta({{"content", text.substr(i, 4)}});
  return body + "data: [DONE]\n\n";
}

// In the token-by-token case the second piece is ".<to", so the full stop comes out alone while
// the possible tag is held. In the structured case the second fragment has no id or name and joins
// the first through its index. Bodies without a completion must end in an error: one counts its
// two malformed payloads, the other has only a comment and a ping, which do not count as events.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderTable,
    ::testing::Values(
        Case{"text_then_done",
             delta({{"content", "Hi"}}) + "data: [DONE]\n",
             {R"(text("Hi"))", "done(stop)"}},
        Case{"crlf_lines",
             "data: " + json({{"choices", {{{"delta", {{"content", "Hi"}}}}}}}).dump() +
                 "\r\n\r\ndata: [DONE]\r\n\r\n",
             {R"(text("Hi"))", "done(stop)"}},
        Case{"done_without_space",
             delta({{"content", "x"}}) + "data:[DONE]\n\n",
             {R"(text("x"))", "done(stop)"}},
        Case{"reasoning_before_text",
             delta({{"reasoning_content", "r"}, {"content", "t"}}) + "data: [DONE]\n\n",
             {R"(thinking("r"))", R"(text("t"))", "done(stop)"}},
        Case{"think_tags_in_content",
             delta({{"content", "<think>ça va</think>bien"}}) + "data: [DONE]\n\n",
             {R"(thinking("ça va"))", R"(text("bien"))", "done(stop)"}},
        Case{"token_by_token_text_tool_call",
             streamed_text_call(),
             {R"(text("Sure"))", R"(text("."))",
              R"(tool_call(text_call_0, read, {"path":"naïve.txt"}))", "done(stop)"}},
        Case{"structured_fragments",
             delta({{"tool_calls",
                     {{{"index", 0},
                       {"id", "c1"},
                       {"function", {{"name", "read"}, {"arguments", "{\"path\": "}}}}}}}) +
                 delta({{"tool_calls",
                         {{{"index", 0}, {"function", {{"arguments", "\"é.txt\"}"}}}}}}}) +
                 frame({{"choices",
                         {{{"delta", json::object()}, {"finish_reason", "tool_calls"}}}}}) +
                 "data: [DONE]\n\n",
             {R"(tool_call(c1, read, {"path":"é.txt"}))", "done(tool_calls)"}},
        Case{"malformed_payloads_without_completion",
             "data: {nope\n\ndata: [1,\n\n",
             {"error(provider error: SSE stream ended after 2 malformed event(s) without a "
              "completion frame)"}},
        Case{"no_events",
             ": keep-alive\n\nevent: ping\n\n",
             {"error(provider error: SSE stream ended with no events (empty response))"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A held-back partial tag at the end of the answer is released before the completion.
TEST(StreamReader, FilterRemainderBeforeDone) {
  std::vector<EventItem> out;
  ChunkParser p = make();
  // The trailing "<" could still open a tag, and only [DONE] settles that it does not. The text
  // must then come out whole and ahead of the completion.
  p.feed(delta({{"content", "a <"}}) + "data: [DONE]\n\n", out);
  EXPECT_THAT(testing::describe_items(out), ::testing::ElementsAre(R"(text("a <"))", "done(stop)"));
}

}  // namespace
}  // namespace vesk::provider::mlx_stream
