// Edge tables of the reasoning and tool-call text filter and of the lenient JSON reading.
#include "vesk/provider/mlx/native/think_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vesk/provider/stream_test_util.h"

namespace vesk::provider::mlx_stream::think {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using json = nlohmann::json;

// Renders events as strings, so that kind, order and content are compared together and a mismatch
// prints readably.
std::vector<std::string> describe_all(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Feeds the chunks in order, then flushes; one list of everything that came out.
std::vector<std::string> run_filter(const std::vector<std::string>& chunks,
                                    bool server_reasoning_first = false) {
  ThinkFilter f;
  // Must come before the first chunk, since the closing-tag rule applies to the text that follows
  // the server's reasoning.
  if (server_reasoning_first) f.saw_server_reasoning();
  std::vector<std::string> out;
  for (const auto& c : chunks) {
    // Neighbouring deltas aren't merged, so the expected lists also fix how text is cut: "a < b"
    // and "c" must arrive as two events.
    for (auto& s : describe_all(f.process(c))) out.push_back(std::move(s));
  }
  for (auto& s : describe_all(f.flush())) out.push_back(std::move(s));
  return out;
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
struct Case {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> expected;
  bool server_reasoning_first = false;
};

class FilterTable : public ::testing::TestWithParam<Case> {};

TEST_P(FilterTable, Splits) {
  const Case& c = GetParam();
  // Order and count both matter, and an empty expected list demands that nothing at all comes out.
  EXPECT_THAT(run_filter(c.chunks, c.server_reasoning_first), ElementsAreArray(c.expected));
}

// The blanks between its tokens are missing from the expected strings, which show the parsed
// arguments written out again rather than the source text.
const std::string kCall = R"({"name": "read", "arguments": {"path": "a.txt"}})";

// Each row fixes one boundary of the filter. In "open_tag_split", "<thi" is held as a possible
// tag, and "nk>plan</think>answer" completes it and runs through three states in one call. In
// "name_not_string" the block vanishes without falling back to text. The server-reasoning rows
// start in PendingClose: a leading closing tag disappears, even when split, while a plain "Answer"
// passes unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    ::testing::Values(
        Case{"open_tag_split",
             {"<thi", "nk>plan</think>answer"},
             {R"(thinking("plan"))", R"(text("answer"))"}},
        Case{"trailing_lt_held_until_flush", {"a <"}, {R"(text("a <"))"}},
        Case{"lt_in_middle_goes_at_once", {"a < b", "c"}, {R"(text("a < b"))", R"(text("c"))"}},
        Case{"stray_tool_close_drops_before", {"junk</tool_call>kept"}, {R"(text("kept"))"}},
        Case{"stray_think_close_keeps_before",
             {"one</think>two"},
             {R"(text("one"))", R"(text("two"))"}},
        Case{"block_in_one_chunk",
             {"<tool_call>" + kCall + "</tool_call>"},
             {R"(tool_call(text_call_0, read, {"path":"a.txt"}))"}},
        Case{"parameters_member",
             {R"(<tool_call>{"name":"read","parameters":{"p":1}}</tool_call>)"},
             {R"(tool_call(text_call_0, read, {"p":1}))"}},
        Case{"no_arguments_member",
             {R"(<tool_call>{"name":"ls"}</tool_call>)"},
             {R"(tool_call(text_call_0, ls, {}))"}},
        Case{"name_not_string", {R"(<tool_call>{"name":3}</tool_call>)"}, {}},
        Case{"xml_style_closing",
             {R"(<tool_call>{"name":"w","arguments":{"text":"hi</arguments></tool_call>)"},
             {R"(tool_call(text_call_0, w, {"text":"hi"}))"}},
        Case{"raw_line_feed_in_string",
             {"<tool_call>{\"name\":\"w\",\"arguments\":{\"text\":\"a\nb\"}}</tool_call>"},
             {R"(tool_call(text_call_0, w, {"text":"a\nb"}))"}},
        Case{"sentence_before_object",
             {"<tool_call>I will call it: " + kCall + "</tool_call>"},
             {R"(tool_call(text_call_0, read, {"path":"a.txt"}))"}},
        // Ids stay distinct across blocks: results find their calls by id.
        Case{"two_blocks_keep_ids_distinct",
             {"<tool_call>" + kCall + "</tool_call>mid<tool_call>" + kCall + "</tool_call>"},
             {R"(tool_call(text_call_0, read, {"path":"a.txt"}))", R"(text("mid"))",
              R"(tool_call(text_call_1, read, {"path":"a.txt"}))"}},
        Case{
            "server_reasoning_then_stray_close", {"\n</think>Answer"}, {R"(text("Answer"))"}, true},
        Case{"server_reasoning_close_split", {"\n</th", "ink>Answer"}, {R"(text("Answer"))"}, true},
        Case{"server_reasoning_then_plain_text", {"Answer"}, {R"(text("Answer"))"}, true},
        Case{"open_only_gives_empty_thinking", {"<think>"}, {R"(thinking(""))"}},
        Case{"unclosed_think_flushes_as_thinking",
             {"<think>still </th"},
             {R"(thinking("still </th"))"}},
        Case{"multibyte_text_around_tags",
             {"é<think>ü</think>ß"},
             {R"(text("é"))", R"(thinking("ü"))", R"(text("ß"))"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A call streamed one token at a time is held whole until its closing tag, not parsed (and
// dropped) piece by piece.
TEST(ThinkFilter, ToolCallArrivingTokenByTokenIsKept) {
  const std::string whole = "Let me look.<tool_call>\n" + kCall + "\n</tool_call>Done.";
  std::vector<std::string> chunks;
  // Two-byte steps cut both tags and the JSON at many places. The prefix, call and closing tag
  // take 85 bytes in all, so the chunk ">D" both ends the call and begins the text after it.
  for (std::size_t i = 0; i < whole.size(); i += 2) chunks.push_back(whole.substr(i, 2));
  ThinkFilter f;
  // Text is joined because it arrives in small deltas whose cuts don't matter here, while calls
  // are kept apart to show that exactly one was emitted.
  std::string text;
  std::vector<std::string> calls;
  for (const auto& c : chunks) {
    for (const auto& e : f.process(c)) {
      if (const auto* t = e.get_if<Event::TextDelta>()) text += t->text;
      if (e.is<Event::ToolCall>()) calls.push_back(describe(e));
    }
  }
  // Nothing may be left to flush: the closing tag had to release the call, and "Done." had to go
  // out at once.
  EXPECT_THAT(f.flush(), IsEmpty());
  EXPECT_EQ(text, "Let me look.Done.");
  EXPECT_THAT(calls, ElementsAre(R"(tool_call(text_call_0, read, {"path":"a.txt"}))"));
}

TEST(ThinkFilter, UnclosedToolCallIsParsedAtTheEnd) {
  ThinkFilter f;
  // Neither piece is a readable call by itself, so both must produce nothing. Only flush sees the
  // joined {"name":"ls","arguments":{}}.
  EXPECT_THAT(f.process("<tool_call>{\"name\":\"ls\","), IsEmpty());
  EXPECT_THAT(f.process("\"arguments\":{}}"), IsEmpty());
  EXPECT_THAT(describe_all(f.flush()), ElementsAre("tool_call(text_call_0, ls, {})"));
}

TEST(ThinkFilter, EventFilterArmsPendingCloseOnServerReasoning) {
  ThinkEventFilter filter;
  std::vector<EventItem> out;
  // The server's reasoning passes through unchanged and arms the rule, so the "</think>" that
  // follows leaves no event. "hi <" is then held for its last byte and appears only on flush.
  filter.push(Event{Event::ThinkingDelta{"r"}}, out);
  filter.push(Event{Event::TextDelta{"</think>"}}, out);
  filter.push(Event{Event::TextDelta{"hi <"}}, out);
  filter.flush(out);
  EXPECT_THAT(testing::describe_items(out), ElementsAre(R"(thinking("r"))", R"(text("hi <"))"));
}

TEST(ParseAll, TwoTaggedCallsInOneTextBothCount) {
  const std::string text =
      "<tool_call>" + kCall + "</tool_call>\n<tool_call>" + R"({"name":"ls"})" + "</tool_call>";
  std::vector<Event> events;
  // Passes the tags along with the calls, unlike ThinkFilter, which strips the outer pair. This
  // exercises the tag loop of parse_all, and the ids start at the default 0.
  filter::in_tool_call::emit_parsed(events, text);
  EXPECT_THAT(describe_all(events), ElementsAre(R"(tool_call(text_call_0, read, {"path":"a.txt"}))",
                                                "tool_call(text_call_1, ls, {})"));
}

TEST(ParseAll, RepeatedOpeningTagLeadsTheCall) {
  // This is the block ThinkFilter would pass on after "<tool_call><tool_call>": one opening tag is
  // left and no closing one, so the tail search has to find the call.
  auto calls = filter::parse_text_tool::parse_all("<tool_call>" + kCall);
  // An assertion rather than an expectation, because the next line indexes the vector.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "read");
}

TEST(CouldBePartial, ProperPrefixesOnly) {
  EXPECT_TRUE(could_be_partial("x<", "<think>"));
  // The longest prefix that counts, six of the tag's seven bytes.
  EXPECT_TRUE(could_be_partial("x<think", "<think>"));
  EXPECT_FALSE(could_be_partial("x<think>", "<think>"));
  EXPECT_FALSE(could_be_partial("x", "<think>"));
  // A one-byte tag has no shorter non-empty prefix, so it can never be cut in two.
  EXPECT_FALSE(could_be_partial("<", "<"));
}

TEST(ParseToolArguments, Table) {
  using parse::parse_tool_arguments;
  EXPECT_EQ(parse_tool_arguments(R"({"a":1})"), json({{"a", 1}}));
  // The outer value is a JSON string whose content is itself an object, so one level of quoting is
  // removed. "plain" in the next row holds no object and stays a string.
  EXPECT_EQ(parse_tool_arguments(R"("{\"a\":1}")"), json({{"a", 1}}));
  EXPECT_EQ(parse_tool_arguments(R"("plain")"), json("plain"));
  EXPECT_EQ(parse_tool_arguments("not json"), json("not json"));
  // Empty input isn't valid JSON and holds no brace, so it ends up as an empty string rather than
  // null.
  EXPECT_EQ(parse_tool_arguments(""), json(""));
  EXPECT_EQ(parse_tool_arguments("[1,2]"), json({1, 2}));
  // The words around the object defeat the strict parse. The embedded reader then escapes the raw
  // line break, and parsing turns it back into a real one.
  EXPECT_EQ(parse_tool_arguments("say {\"a\":\"x\ny\"} ok"), json({{"a", "x\ny"}}));
}

TEST(BraceWalk, LongestReadableSliceFromFirstBrace) {
  using parse::brace_walk_parse;
  // The brace inside the string isn't counted, so the depth returns to zero at the second brace
  // after it, and the later "tail }" is never reached.
  EXPECT_EQ(brace_walk_parse(R"(x {"a":{"b":"}"}} tail })"), json({{"a", {{"b", "}"}}}}));
  // The depth stays at one to the end of the text, so no slice is ever parsed.
  EXPECT_FALSE(brace_walk_parse(R"({"a": )").has_value());
  EXPECT_FALSE(brace_walk_parse("no braces").has_value());
}

TEST(RepairClosings, CandidatesInOrder) {
  // The order is part of the contract, since the reader takes the first candidate that parses.
  // Here the second does: {"a":"b"}} has one brace too many, but the brace walk stops at the
  // matching one.
  EXPECT_THAT(
      parse::repair_xml_json_closings("{\"a\":\"b</parameters>"),
      ElementsAre("{\"a\":\"b</parameters>", "{\"a\":\"b\"}}", "{\"a\":\"b}}", "{\"a\":\"b}"));
  EXPECT_THAT(parse::repair_xml_json_closings("{}"), ElementsAre("{}"));
}

TEST(EscapeRawNewlines, OnlyInsideStrings) {
  // The first line break lies between tokens and stays raw. Inside the string the tab and the line
  // break become escapes, while the existing \" is kept and doesn't end the string.
  EXPECT_EQ(parse::escape_raw_newlines_in_json_strings("{\n\"a\":\"x\ty\\\"\n\"}"),
            "{\n\"a\":\"x\\ty\\\"\\n\"}");
}

}  // namespace
}  // namespace vesk::provider::mlx_stream::think
