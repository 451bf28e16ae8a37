// The transcript model: streamed answers, collapse rules, turn cuts and the row counts.
#include "vesk/repl/state/history.h"

#include <gtest/gtest.h>

namespace vesk::repl {
namespace {

// Exercises the transcript through HistoryState's public operations, and the row counts through
// loose cells as well. The streaming tests read a response back as plain strings with this helper,
// whose cell index must name a ModelResponse, since the pointer is used unchecked. Tests of
// versions and revisions take a value before an operation and compare it afterwards, so the order
// of their statements matters. The count tests spell out expected values as sums, one term per
// part of the cell.
std::vector<std::string> plain(const HistoryState& h, std::size_t i = 0) {
  std::vector<std::string> out;
  for (const auto& l : h.cells()[i].get_if<ModelResponse>()->lines) out.push_back(l.text());
  return out;
}

TEST(History, ChunksBuildTheLinesOfTheirConcatenation) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {{"ab", "\ncd"}, {"ab", "cd"}},
      {{"ab\n", "cd"}, {"ab", "cd"}},
      {{"a\n"}, {"a"}},
      {{""}, {}},
      {{"x\\ny"}, {"x", "y"}},     // an escaped line break
      {{"x\\ty\\"}, {"x\\ty\\"}},  // other backslashes stay
      {{"x\\", "ny"}, {"x\\ny"}},  // a pair split over chunks stays
      {{"a\r", "\nb\r\n", "\n"}, {"a", "b", ""}},
      {{"one\n\n", "two"}, {"one", "", "two"}},
  };
  for (const auto& c : cases) {
    HistoryState h;
    for (const auto& ch : c.chunks) h.add_model_delta(ch);
    // Holds for the empty chunk too, which still creates a response cell. Being an assertion that
    // stops the test, it also protects the index used by plain.
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(plain(h), c.lines) << c.chunks.front();
    // Incremental cutting gives what one cut of the whole text gives.
    std::string whole;
    // Unescaped chunk by chunk as add_model_delta does. Unescaping the joined text would turn the
    // pair split over "x\" and "ny" into a line break and break the comparison.
    for (const auto& ch : c.chunks) whole += unescape_model_text(ch);
    std::vector<std::string> once;
    for (const auto& l : text_to_lines(whole)) once.push_back(l.text());
    EXPECT_EQ(plain(h), once);
  }
}

TEST(History, AReplacedOrInterruptedResponseIsNotExtended) {
  HistoryState h;
  h.add_model_delta("draft");
  h.replace_last_model_response("final\n");
  EXPECT_EQ(plain(h), std::vector<std::string>{"final"});
  EXPECT_TRUE(h.cells()[0].get_if<ModelResponse>()->finished);
  // The replacement marked the response finished, so this opens a second cell.
  h.add_model_delta("next");
  ASSERT_EQ(h.size(), 2u);
  h.add_system_info("note");
  // "next" was never finished, but the note after it is now the last cell, so this is the fourth
  // cell: final, next, note, after.
  h.add_model_delta("after");
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.last_model_response_plain(), "after");
  h.add_prompt("p");
  EXPECT_EQ(h.last_model_response_plain(), std::nullopt);
  // The last cell is a prompt, so the call changes nothing.
  h.replace_last_model_response("ignored");
  EXPECT_TRUE(h.cells().back().is<Prompt>());
}

TEST(History, IdsAreUniqueAndEveryChangeBumpsTheRevision) {
  HistoryState a, b;
  a.add_prompt("x");
  b.add_prompt("x");
  // Both cells are the first of their state; a counter per state would give them equal ids.
  EXPECT_NE(a.cells()[0].id, b.cells()[0].id);
  a.add_model_delta("one");
  const auto rev = a.cells()[1].rev;
  const auto ver = a.version();
  a.add_model_delta(" two");
  EXPECT_GT(a.cells()[1].rev, rev);
  EXPECT_GT(a.version(), ver);
  // A result with a three-line hunk starts open, so the toggle below leaves it collapsed.
  a.add_tool_result("edit", "e", "@@ -1 +1 @@\n-a\n+b\n", false);
  const auto tool_rev = a.cells()[2].rev;
  ASSERT_NE(a.last_diff_zone_mut(), nullptr);
  EXPECT_GT(a.cells()[2].rev, tool_rev);
  EXPECT_TRUE(a.toggle_last_tool_collapsed());
  EXPECT_TRUE(a.cells()[2].get_if<ToolResult>()->collapsed);
}

TEST(History, FirstChangedSinceAVersion) {
  HistoryState h;
  for (int i = 0; i < 5; ++i) h.add_prompt("p");
  const auto v = h.version();
  EXPECT_EQ(h.first_changed_since(v), 5u);
  h.add_model_delta("a");
  h.add_model_delta("b");
  // The first delta adds cell 5 and the second changes it, so the lowest index is 5 although the
  // size is now 6.
  EXPECT_EQ(h.first_changed_since(v), 5u);
  // The returned pointer is not used: asking for it is already a logged change.
  h.cell_mut(2);
  EXPECT_EQ(h.first_changed_since(v), 2u);
  const auto w = h.version();
  h.add_queued_row("q");
  h.pop_last_queued_row();
  // Adding and removing the row both log index 6, which equals the size again. The version did
  // move, so the answer comes from the log and not from the equal-version shortcut.
  EXPECT_EQ(h.first_changed_since(w), 6u);
  EXPECT_EQ(h.first_changed_since(h.version() + 1), 0u);  // not this state's
  // Each delta extends the response at index 5 and adds a log entry; 600 of them push the entries
  // just after w out of the 512 kept.
  for (int i = 0; i < 600; ++i) h.add_model_delta("x");
  EXPECT_EQ(h.first_changed_since(w), 0u);  // too long ago to know
}

TEST(History, LastResponseIsEmpty) {
  HistoryState h;
  EXPECT_FALSE(h.last_response_is_empty());
  h.add_model_delta("  \n\t\n");
  EXPECT_TRUE(h.last_response_is_empty());
  h.add_model_delta("x");
  EXPECT_FALSE(h.last_response_is_empty());
  h.add_error("e");
  // False because the last cell is no response, not because one with text precedes it.
  EXPECT_FALSE(h.last_response_is_empty());
}

// Gives n lines for n of at least 1, the first one chosen by the caller. With 20 and 21 it tests
// both sides of the limit.
std::string lines_of(std::size_t n, const std::string& first) {
  std::string s = first + "\n";
  for (std::size_t i = 1; i < n; ++i) s += "line\n";
  return s;
}

// The table tests tool_result_collapsed on bare text, where a lone "-x" is enough to start open.
// The states below also go through the zone parser, which asks for a hunk. File header lines alone
// do not count as diff-like.
TEST(History, ToolOutputStartsCollapsedUnlessItIsAShortDiff) {
  struct Case {
    std::string output;
    bool collapsed;
  } cases[] = {
      {lines_of(21, "+added"), true},
      {lines_of(20, "+added"), false},
      {"one line\n", true},
      {"", true},
      {"+++ b/f\n--- a/f\nplain\n", true},
      {"@@ -1 +1 @@\n", false},
      {"+\n", false},
      {"-x\n", false},
      {"+-+\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_collapsed(c.output), c.collapsed) << c.output;
  HistoryState h;
  h.add_tool_result("edit", "", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n@@ -9 +9 @@\n-x\n+y\n", false);
  h.add_tool_result("read", "", "no diff here\n", false);
  const auto* r = h.cells()[0].get_if<ToolResult>();
  ASSERT_TRUE(r->diff);
  EXPECT_EQ(r->diff->hunks.size(), 2u);
  EXPECT_FALSE(h.cells()[1].get_if<ToolResult>()->diff);
  // The newest result with a zone, searching back past results without one.
  EXPECT_EQ(h.last_diff_zone_mut(), &*h.cell_mut(0)->get_if<ToolResult>()->diff);
}

TEST(History, TruncateToPromptTurnsAndQueuedRows) {
  HistoryState h;
  h.add_system_info("tip");
  h.add_prompt("p0");
  h.add_queued_row("q1");
  h.add_prompt("p1");
  h.add_queued_row("q2");
  // There are just two prompts, so there is no prompt number 5 to cut at.
  h.truncate_to_prompt_turns(5);
  EXPECT_EQ(h.size(), 5u);
  h.pop_first_queued_row();
  // Removing q1 from index 2 moves p1 into its place.
  EXPECT_EQ(h.cells()[2].get_if<Prompt>()->text, "p1");
  h.add_queued_row("q3");
  h.pop_last_queued_row();
  EXPECT_EQ(h.size(), 4u);
  EXPECT_EQ(h.cells().back().get_if<QueuedRow>()->text, "q2");
  h.clear_queued_rows();
  EXPECT_EQ(h.size(), 3u);
  // Cuts at p0, the first prompt; the tip before it stays.
  h.truncate_to_prompt_turns(0);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_TRUE(h.cells()[0].is<SystemInfo>());
}

// The id and revision are arbitrary, as the counts read nothing but the kind.
HistoryCell cell(CellKind k) { return HistoryCell{std::move(k), 1, 0}; }

TEST(HistoryCounts, VisualRowsAndLogicalLinesPerKind) {
  ModelResponse blank;
  blank.lines = text_to_lines("\n  \n\t");
  ModelResponse answer;
  // Trimming leaves "abcdefgh", an empty line and "xy". At width 4 that is 2 + 1 + 1 rows and one
  // more: the inner blank line still counts.
  answer.lines = text_to_lines("\nabcdefgh\n\nxy\n\n");
  // The error case tells characters from bytes: three "é" are 3 characters, 2 rows at width 2,
  // where their 6 UTF-8 bytes would take 3.
  struct Case {
    const char* what;
    HistoryCell c;
    std::uint16_t width;
    std::size_t visual;
    std::size_t logical;
  } cases[] = {
      {"empty system info", cell(SystemInfo{""}), 80, 2, 2},
      {"system info 10 chars at 4", cell(SystemInfo{"0123456789"}), 4, 4, 2},
      {"system info keeps breaks", cell(SystemInfo{"ab\ncd"}), 80, 2, 2},
      {"queued row of 3", cell(QueuedRow{"abc"}), 80, 2, 2},
      {"empty queued row", cell(QueuedRow{""}), 80, 2, 2},
      {"queued row wraps", cell(QueuedRow{"abcdefg"}), 8, 3, 2},
      {"blank response", cell(blank), 80, 0, 0},
      {"response trimmed", cell(answer), 4, 2 + 1 + 1 + 1, 3 + 1},
      {"prompt two lines", cell(Prompt{"hello\nworld!"}), 5, 1 + 2 + 1, 3},
      {"empty prompt", cell(Prompt{""}), 5, 1, 1},
      {"error with chars", cell(ErrorRow{"ééé"}), 2, 2 + 1, 2},
      {"command run", cell(CommandRun{"ls", "a\nbb\n"}), 3, 2 + 1 + 1 + 1, 4},
      {"collapsed tool", cell(ToolResult{"read", "x", "1\n2\n3\n", {}, false, true}), 4, 3 + 1, 2},
      {"open tool", cell(ToolResult{"read", "x", "1\n234\n", {}, false, false}), 4, 3 + 1 + 2 + 1,
       4},
      {"width 0 counts as 1", cell(SystemInfo{"abc"}), 0, 4, 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counts::cell_visual(c.c, c.width), c.visual) << c.what;
    EXPECT_EQ(counts::total_lines(std::span(&c.c, 1)), c.logical) << c.what;
  }
}

TEST(HistoryCounts, TotalsOverAState) {
  HistoryState h;
  h.add_prompt("hi");
  h.add_model_delta("a\nb\n");
  h.add_system_info("s");
  EXPECT_EQ(h.total_lines(), 2u + 3u + 2u);
  EXPECT_EQ(h.visual_line_count(0), h.total_lines());
  EXPECT_EQ(h.visual_line_count(80), 2u + 3u + 2u);
  EXPECT_EQ(h.cell_visual(1, 80), 3u);
  // An index past the end counts as no rows.
  EXPECT_EQ(h.cell_visual(7, 80), 0u);
}

TEST(HistoryCounts, TrimmedDropsBlankEdgesOnly) {
  // Kept in a variable because trimmed returns a view; a temporary vector would be gone before the
  // checks on t.
  const auto lines = text_to_lines("\n \na\n\nb\n\t\n");
  const auto t = counts::trimmed(lines);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t.front().text(), "a");
  EXPECT_EQ(t.back().text(), "b");
  EXPECT_TRUE(counts::trimmed(text_to_lines(" \n\n")).empty());
  // A no-break space is white space too.
  EXPECT_TRUE(counts::is_blank_line(tui::Line("\u00a0")));
}

}  // namespace
}  // namespace vesk::repl
