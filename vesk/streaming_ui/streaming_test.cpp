// The line display of a turn: spinner frames and labels, call and result lines, the grouped
// summary, the completion line and the summary helpers.
#include "vesk/streaming_ui/streaming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace vesk::streaming_ui {
namespace {
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Checks the display's text, mostly byte for byte, by capturing standard output around calls on a
// StreamingState or TurnDisplay; the summary helpers are called directly. The style is
// process-wide, so tests of plain output set it through ScopedStyle, and the others rely on the
// terminal default being in force. Expected times hold because a test either moves the start into
// the past or finishes within its first second. Tests that expect a "~" path set HOME themselves.
TEST(Streaming, Durations) {
  EXPECT_EQ(format_duration(0), "0s");
  EXPECT_EQ(format_duration(59), "59s");
  EXPECT_EQ(format_duration(60), "1m");
  EXPECT_EQ(format_duration(61), "1m 1s");
  EXPECT_EQ(format_duration(3600), "60m");
}

TEST(Streaming, SpinnerFramesAndLabels) {
  StreamingState s;
  CaptureStdout();
  // Seven calls over six glyphs show the wrap back to the first one.
  for (int i = 0; i < 7; ++i) s.show_thinking_spinner();
  const std::string out = GetCapturedStdout();
  // The first frame stands without the erase sequence that the following six carry.
  std::string want = "\x1b[33m⏺ Waiting…\x1b[0m";
  for (const char* g : {"✶", "✻", "✽", "✳", "∴", "⏺"})
    want += std::string("\r\x1b[2K\x1b[33m") + g + " Waiting…\x1b[0m";
  EXPECT_EQ(out, want);

  // The same state goes on, so its frame index is now 1 and the old frame is still marked visible:
  // the next output erases and shows the second glyph.
  s.last_input_tokens = 5;
  CaptureStdout();
  s.show_thinking_spinner();
  EXPECT_EQ(GetCapturedStdout(), "\r\x1b[2K\x1b[33m✶ Prefill…\x1b[0m");
  // Back to zero, or the detail would also hold the "↓" part with the input tokens.
  s.last_input_tokens = 0;
  s.reasoning_bytes = 12;
  CaptureStdout();
  s.show_thinking_spinner();
  EXPECT_EQ(GetCapturedStdout(), "\r\x1b[2K\x1b[33m✻ Decoding… (thought 12 tokens)\x1b[0m");
  CaptureStdout();
  s.clear_spinner();
  // The second call adds nothing, as the first has already marked the spinner as gone.
  s.clear_spinner();
  EXPECT_EQ(GetCapturedStdout(), "\r\x1b[2K");
}

TEST(Streaming, CompletionLineWithoutStatistics) {
  StreamingState s;
  CaptureStdout();
  s.finish_thinking();
  // With no text and no token counts the statistics vanish together with their leading separator.
  // A decorated line ends without a line break.
  EXPECT_EQ(GetCapturedStdout(), "\r\n\x1b[2m✻ Completed in 0s\x1b[0m");
}

TEST(Streaming, CompletionLineStatistics) {
  StreamingState s;
  const auto now = std::chrono::steady_clock::now();
  // The offsets give the expected figures: 12 seconds in total, 12 - 10 = 2 to the first text, and
  // 100 tokens over the last 10 seconds. The few extra microseconds until finish_thinking vanish
  // in rounding.
  s.started = now - std::chrono::seconds(12);
  s.first_text_at = now - std::chrono::seconds(10);
  s.last_input_tokens = 7;
  s.last_output_tokens = 100;
  CaptureStdout();
  s.finish_thinking();
  EXPECT_EQ(GetCapturedStdout(),
            "\r\n\x1b[2m✻ Completed in 12s · TTFT 2s · 7 in / 100 out · 10.0 tok/s\x1b[0m");
}

TEST(Streaming, CallAndResultLines) {
  ::setenv("HOME", "/home/u", 1);
  StreamingState s;
  CaptureStdout();
  s.show_tool_call("read", {{"path", "/home/u/src/a.cpp"}});
  // The final "\n" adds no sixth line, so the summary says 5 and the hint 4.
  s.show_tool_result("read", "l1\nl2\nl3\nl4\nl5\n", false);
  s.show_tool_result("bash", "boom", true);
  const std::string out = GetCapturedStdout();
  // Two spaces stand before "boom": one from the line's layout and one that opens the shell
  // summary itself.
  EXPECT_EQ(out,
            "\r\n\x1b[36m⏺\x1b[0m \x1b[1mread(\x1b[0m~/src/a.cpp\x1b[1m)\x1b[0m"
            "\r\n  \x1b[32m ⎿ Read 5 lines\x1b[0m\r\n     \x1b[2m… +4 lines (ctrl+o to "
            "expand)\x1b[0m"
            "\r\n  \x1b[31m ✗  boom\x1b[0m");
  ASSERT_EQ(s.items.size(), 2u);
  EXPECT_EQ(s.items[1].summary, " boom");
}

TEST(Streaming, SilentPrintsNothingButRecords) {
  StreamingState s;
  s.ui_attached = true;
  CaptureStdout();
  s.show_thinking_spinner();
  s.show_tool_call("bash", {{"command", "ls"}});
  s.show_tool_result("bash", "a\nb", false);
  s.show_tool_group_summary(1);
  s.finish_thinking();
  EXPECT_EQ(GetCapturedStdout(), "");
  // The item comes from the result; the shown call is recorded as a name and adds no item.
  EXPECT_EQ(s.items.size(), 1u);
}

TEST(Streaming, GroupSummary) {
  // The reads come first although a bash call stands between them, because the parts have a fixed
  // order.
  EXPECT_EQ(group_tool_calls({"read", "bash", "read"}), "Read 2 files, ran 1 command");
  EXPECT_EQ(group_tool_calls({"glob"}), "globbed 1 pattern");
  EXPECT_EQ(group_tool_calls({"grep", "grep", "x", "read"}),
            "Searched for 2 patterns, read 1 file, 1 other tool");
  EXPECT_EQ(group_tool_calls({}), "Running tools…");
  StreamingState s;
  CaptureStdout();
  s.show_tool_call("glob", {{"pattern", "*.h"}});
  s.show_tool_call("read", {{"path", "a"}});
  s.show_tool_call("read", {{"path", "b"}});
  (void)GetCapturedStdout();
  CaptureStdout();
  // Asks for two of the three calls shown, so the older glob is left out of the summary.
  s.show_tool_group_summary(2);
  EXPECT_EQ(GetCapturedStdout(), "\r\n  \x1b[2mRead 2 files (ctrl+o to expand)\x1b[0m");
}

TEST(Streaming, CallSummaries) {
  ::setenv("HOME", "/home/u", 1);
  const std::string long_cmd(100, 'x');
  // A cut command is marked as cut; one that fits is whole.
  EXPECT_EQ(tool_call_summary("bash", {{"command", long_cmd}}), std::string(60, 'x') + "…");
  EXPECT_EQ(tool_call_summary("bash", {{"command", std::string(60, 'x')}}), std::string(60, 'x'));
  // An empty command is still a string, so the summary is empty and first_kv is not tried.
  EXPECT_EQ(tool_call_summary("bash", {{"command", ""}}), "");
  EXPECT_EQ(tool_call_summary("grep", {{"pattern", "TODO"}}), "\"TODO\" in .");
  EXPECT_EQ(tool_call_summary("grep", {{"pattern", "x"}, {"path", "/home/u/p"}}), "\"x\" in ~/p");
  EXPECT_EQ(tool_call_summary("glob", {{"pattern", "**/*.rs"}}), "\"**/*.rs\"");
  // The object keeps its keys sorted, so "max" is the first pair although "url" was written first.
  EXPECT_EQ(tool_call_summary("web_fetch", {{"url", "https://x"}, {"max", 3}}), "max: 3");
  // A path that is not a string falls through to the general summary of the first pair.
  EXPECT_EQ(tool_call_summary("write", {{"path", 3}}), "path: 3");
  EXPECT_EQ(tool_call_summary("todo", nlohmann::json::object()), "");
  EXPECT_EQ(first_kv({{"k", std::string(41, 'a')}}), "k: \"" + std::string(40, 'a') + "...\"");
  // A sibling directory that begins with HOME's text is abbreviated too.
  EXPECT_EQ(abbreviate_path("/home/user2/x"), "~ser2/x");
  // Cuts never split a character.
  const std::string wide = std::string(59, 'a') + "é";
  // The text has 61 bytes and the limit of 60 falls inside the two-byte "é", so the cut moves back
  // to 59.
  EXPECT_EQ(tool_call_summary("bash", {{"command", wide}}), std::string(59, 'a') + "…");
}

TEST(Streaming, ResultSummaries) {
  EXPECT_EQ(make_result_summary("read", {}), "Read 0 lines");
  EXPECT_EQ(make_result_summary("bash", {}), " (no output)");
  EXPECT_EQ(make_result_summary("grep", {}), "No matches");
  EXPECT_EQ(make_result_summary("grep", {"a", "b"}), "2 matches");
  EXPECT_EQ(make_result_summary("glob", {}), "0 files");
  EXPECT_EQ(make_result_summary("x", {}), "(empty)");
  // Unlike a cut command, a cut result line carries no mark.
  EXPECT_EQ(make_result_summary("x", {std::string(80, 'z')}), std::string(70, 'z'));
  EXPECT_EQ(output_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ToolCallDisplay::from_output("x", "one", false).hidden_line_count(), 0u);
  // An empty output has no lines at all, and the count must stay 0 instead of wrapping below zero.
  EXPECT_EQ(ToolCallDisplay::from_output("x", "", false).hidden_line_count(), 0u);
}

// Sets the display's style for one test and puts the terminal style back afterwards.
class ScopedStyle {
 public:
  // The initialiser saves the old style before the body replaces it.
  explicit ScopedStyle(OutputStyle s) : previous_(output_style()) { set_output_style(s); }
  // Runs on an early return from a failed assertion too, so a changed style does not reach the
  // next test.
  ~ScopedStyle() { set_output_style(previous_); }

 private:
  OutputStyle previous_;
};

TEST(Streaming, StyleFollowsTheTerminalAndNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;
    bool decorated, crlf;
  };
  // An empty NO_COLOR behaves like an unset one, and "1" on a terminal turns off the decoration
  // while the line breaks stay.
  const Case cases[] = {
      {true, nullptr, true, true},    {true, "", true, true},     {true, "1", false, true},
      {false, nullptr, false, false}, {false, "1", false, false},
  };
  for (const Case& c : cases) {
    const OutputStyle s = detect_output_style(c.terminal, c.no_color);
    EXPECT_EQ(s.decorated, c.decorated) << c.terminal << (c.no_color ? c.no_color : "(unset)");
    EXPECT_EQ(s.crlf, c.crlf) << c.terminal << (c.no_color ? c.no_color : "(unset)");
  }
}

TEST(Streaming, PlainOutputHasNoSpinnerColoursOrCursorMoves) {
  ::setenv("HOME", "/home/u", 1);
  const ScopedStyle plain({.decorated = false, .crlf = false});
  StreamingState s;
  s.last_input_tokens = 7;
  s.last_output_tokens = 3;
  CaptureStdout();
  // Undecorated frames are not drawn and do not mark the spinner visible, so the later
  // clear_spinner has nothing to erase.
  for (int i = 0; i < 3; ++i) s.show_thinking_spinner();
  s.reasoning_bytes = 5;
  s.show_thinking_spinner();
  s.clear_spinner();
  s.show_tool_call("read", {{"path", "/home/u/a.cpp"}});
  s.show_tool_call("bash", {{"command", "ls"}});
  s.show_tool_group_summary(2);
  s.show_tool_result("read", "l1\nl2\nl3", false);
  s.show_tool_result("bash", "boom", true);
  s.finish_thinking();
  // No rate appears, as first_text_at was never set, and the completion line ends with "\n"
  // because the style is plain.
  EXPECT_EQ(GetCapturedStdout(),
            "\n⏺ read(~/a.cpp)"
            "\n⏺ bash(ls)"
            "\n  Read 1 file, ran 1 command (ctrl+o to expand)"
            "\n   ⎿ Read 3 lines"
            "\n     … +2 lines (ctrl+o to expand)"
            "\n   ✗  boom"
            "\n✻ Completed in 0s · 7 in / 3 out · 5 reasoning\n");
  EXPECT_FALSE(s.spinner_visible);

  // Starts collapsed, so reprint writes the short form and toggle_expand the detailed one; the
  // checks below cover both at once.
  TurnDisplay d{s.items, "", "done", false};
  CaptureStdout();
  d.reprint();
  d.toggle_expand();
  const std::string reprinted = GetCapturedStdout();
  EXPECT_EQ(reprinted.find('\x1b'), std::string::npos) << reprinted;
  EXPECT_EQ(reprinted.find('\r'), std::string::npos) << reprinted;
  EXPECT_EQ(styled("\x1b[33m", "note"), "note");
  EXPECT_EQ(rnl("x"), "x\n");
}

// The reprints of a turn name each shell call's command: cut in the collapsed form, whole in
// the detailed one.
TEST(Streaming, ReprintsNameTheCommandOfEachShellCall) {
  const ScopedStyle plain({.decorated = false, .crlf = false});
  StreamingState s;
  // The prefix has 16 bytes, so the 60 that are kept hold it and 44 of the "y", and the " END"
  // shows up in the detailed form alone.
  const std::string long_cmd = "rm -rf build && " + std::string(60, 'y') + " END";
  CaptureStdout();
  // The fourth argument is what lets the reprints name the command; the empty output leads to the
  // "(no output)" summary.
  s.show_tool_result("bash", "", false, "rm -rf build");
  s.show_tool_result("bash", "ok\n", false, long_cmd);
  (void)GetCapturedStdout();
  TurnDisplay d{s.items, "", "", false};
  CaptureStdout();
  d.reprint();
  const std::string collapsed = GetCapturedStdout();
  EXPECT_NE(collapsed.find("⎿ bash(rm -rf build) (no output)\n"), std::string::npos) << collapsed;
  EXPECT_NE(collapsed.find("bash(" + long_cmd.substr(0, 60) + "…) ok\n"), std::string::npos)
      << collapsed;
  CaptureStdout();
  d.toggle_expand();
  const std::string expanded = GetCapturedStdout();
  EXPECT_NE(expanded.find("⏺ bash(rm -rf build)\n"), std::string::npos) << expanded;
  EXPECT_NE(expanded.find("⏺ bash(" + long_cmd + ")\n"), std::string::npos) << expanded;
}

TEST(Streaming, NoColorOnATerminalKeepsItsLineBreaks) {
  const ScopedStyle no_colour({.decorated = false, .crlf = true});
  StreamingState s;
  CaptureStdout();
  // Prints nothing: the spinner depends on decoration and not on the line break style.
  s.show_thinking_spinner();
  s.show_tool_result("glob", "a", false);
  s.finish_thinking();
  // The undecorated completion line ends with a break of its own, here "\r\n". The glob summary
  // always says "files", even for one.
  EXPECT_EQ(GetCapturedStdout(), "\r\n   ⎿ 1 files\r\n✻ Completed in 0s\r\n");
}

}  // namespace
}  // namespace vesk::streaming_ui
