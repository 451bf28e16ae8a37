// Tool-result headers, bodies and the cell layout.
#include "vesk/repl/rendering/transcript/tool_result.h"

#include <gtest/gtest.h>

#include "vesk/repl/rendering/transcript/render_test_util.h"
#include "vesk/streaming_ui/streaming.h"

namespace vesk::repl::tool_result {
namespace {

using repl::testing::dump;
using repl::testing::texts;
using V = std::vector<std::string>;

// Checks tool result headers and bodies through a table of split_body cases, then whole cells as
// rendered from a HistoryState. Results are compared as strings, with style tags where colour
// matters and as plain text where only the layout does. Cells are added before the toggle is
// called, since the toggle acts on the last tool cell. The helper here makes numbered read output
// of a chosen length.
std::string numbered(std::size_t n) {
  std::string s;
  for (std::size_t i = 1; i <= n; ++i) s += "     " + std::to_string(i) + "\tline\n";
  return s;
}

TEST(ToolLabel, HeadersAndBodies) {
  // Longer than the 70 characters the table expects to survive in the summary, so this case shows
  // the cut.
  const std::string long_line(80, 'x');
  // The é starts at byte 70 and needs two bytes, so a cut at 70 bytes would split it; the header
  // expected for it has 69.
  const std::string wide = std::string(69, 'a') + "é and more";
  struct Case {
    const char* name;
    std::string detail;
    std::string output;
    std::string header;
    std::size_t body;
  } cases[] = {
      {"read", "     1\tline", numbered(42), "Read 42 lines", 42},
      {"read", "", "", "Read 0 lines", 0},
      {"bash", "", "", "Ran (no output)", 0},
      {"bash", "ok", "ok\n", "Ran ok", 1},
      {"bash", "", long_line + "\n", "Ran " + std::string(70, 'x'), 1},
      {"grep", "a:1", "a:1\nb:2\n", "2 matches", 2},
      {"grep", "", "", "No matches", 0},
      {"glob", "a", "a\nb\nc\n", "Listed 3 files", 3},
      {"list", "x", "x\ny\n\nz\n", "Listed 3 entries", 4},
      {"list", "x", "x\n", "Listed 1 entry", 1},
      {"list", "", "\n", "Listed (empty)", 1},
      {"edit", "Edited f.c (1 replacement)", "Edited f.c (1 replacement)\n@@ -1 +1 @@\n-a\n+b\n",
       "Edited f.c (1 replacement)", 3},
      {"mcp_tool", std::string(30, 'q'), std::string(30, 'q') + "\nmore\n",
       "mcp_tool(" + std::string(30, 'q') + ")", 2},
      {"other", "", "", "(empty)", 0},
      {"other", "d", "first line\nsecond\n", "first line", 1},
      {"other", "", wide + "\n", std::string(69, 'a'), 0},  // cut before the two-byte character
      {"Read", "", "a\n", "a", 0},                          // names compare exactly
      {"write", "", "", "(empty)", 0},
  };
  // The body size shows whether the first line was dropped. For "first line" and "second" it is 1,
  // as the header repeats the first line; for "Ran ok" the line "ok" stays, because it does not
  // start with the header.
  for (const auto& c : cases) {
    const auto [header, body] = split_body(c.name, c.detail, c.output);
    EXPECT_EQ(header, c.header) << c.name << " " << c.output;
    EXPECT_EQ(body.size(), c.body) << c.name << " " << c.output;
  }
  EXPECT_EQ(verb_for("write"), "Wrote");
  EXPECT_EQ(verb_for("grep"), "Search");
  EXPECT_EQ(verb_for("bash"), "Run");
  EXPECT_EQ(verb_for("custom"), "custom");
  // The summary is the one-shot display's own.
  EXPECT_EQ(streaming_ui::make_result_summary("grep", {"x"}), "1 matches");
}

TEST(ToolCell, CollapsedHintZoneStatusAndBody) {
  HistoryState h;
  h.add_tool_result("read", "     1\tline", numbered(3), false);
  h.add_tool_result("bash", "", "", true);
  h.add_tool_result("edit", "Edited f (2 changes)",
                    "Edited f (2 changes)\n@@ -1,2 +1,2 @@\n-a\n+b\n c\n@@ -10 +10 @@\n-x\n+y\n",
                    false);
  h.add_tool_result("note", "n", "n\nplain body\nsecond\n", false);
  h.toggle_last_tool_collapsed();  // open the last one

  EXPECT_EQ(dump(render(*h.cells()[0].get_if<ToolResult>())),
            (V{"[c]⏺ Read 3 lines[dD]  [+3 lines — ctrl+o to expand]"}));
  EXPECT_EQ(dump(render(*h.cells()[1].get_if<ToolResult>())), (V{"[r]✗ Ran (no output)"}));
  // This cell is not toggled, so seeing its body relies on a result with a diff starting open. The
  // eight rows are the header, the hunk status, the change count, three lines of the first hunk
  // and two of the second; the "@@" lines get no row.
  const auto edit = dump(render(*h.cells()[2].get_if<ToolResult>()));
  ASSERT_EQ(edit.size(), 8u);
  EXPECT_EQ(edit[0], "[c]⏺ Edited f (2 changes)");
  EXPECT_EQ(edit[1], "[dD]hunks: ▶1·  2·");
  EXPECT_EQ(edit[2], "[dD]  └ Added 2 lines, removed 2 lines");
  EXPECT_EQ(edit[3], "[#1F2328/#FFCECB] 1 [r/#FFEBE9]-[/#FFEBE9]a");
  EXPECT_EQ(edit[4], "[#1F2328/#ACEEBB] 1 [g/#DAFBE1]+[/#DAFBE1]b");
  EXPECT_EQ(edit[5], "[D] 2 [] []c");
  EXPECT_EQ(edit[6], "[#1F2328/#FFCECB]10 [r/#FFEBE9]-[/#FFEBE9]x");
  const auto note = texts(render(*h.cells()[3].get_if<ToolResult>()));
  // The summary "n" equals the detail, so the header takes the call form. The output line "n" does
  // not start with "note(n)" and therefore stays in the body.
  EXPECT_EQ(note, (V{"⏺ note(n)", "⎿ n", "  plain body", "  second"}));
  EXPECT_TRUE(render_body({}).empty());
}

// A shell call's cell names its command: one row cut to the width while collapsed, whole when
// open; a refused call shows the command beside the refusal; its output is never a diff.
TEST(ToolCell, AShellCallShowsItsCommand) {
  HistoryState h;
  h.add_tool_result("bash", "", "", false, "rm -rf build");
  h.add_tool_result("bash", "tool 'bash' blocked by deny rule", "tool 'bash' blocked by deny rule",
                    true, "curl -s x");
  // The "-x" and "+y" lines are there to look like a diff, so the checks below prove that shell
  // output is still not treated as one.
  h.add_tool_result("bash", "-rwxr-xr-x 1 u u 9 run.sh", "-rwxr-xr-x 1 u u 9 run.sh\n-x\n+y\n",
                    false, "ls -la && éé-long-command-here");
  h.add_tool_result("bash", "a", "a\n", false, "printf a\necho b");
  // Returns a copy read afresh from the history on each call, so a later toggle shows up in the
  // next call.
  const auto cell = [&](std::size_t i) { return *h.cells()[i].get_if<ToolResult>(); };
  EXPECT_EQ(texts(render(cell(0), 80)), (V{"⏺ Bash(rm -rf build)", "⎿ (no output)"}));
  EXPECT_EQ(texts(render(cell(1), 80)),
            (V{"✗ Bash(curl -s x)", "⎿ tool 'bash' blocked by deny rule"}));
  EXPECT_FALSE(cell(2).diff);
  EXPECT_TRUE(cell(2).collapsed);
  // 20 columns: "⏺ Bash(" and "…)" leave 11, and the two-byte é takes one of them.
  EXPECT_EQ(texts(render(cell(2), 20)),
            (V{"⏺ Bash(ls -la && é…)",
               "⎿ -rwxr-xr-x 1 u u 9 run.sh  [+2 lines — ctrl+o to expand]"}));
  EXPECT_EQ(dump(render(cell(1), 80))[0], "[r]✗ Bash(curl -s x)");
  // A command of two lines is cut after the first.
  EXPECT_EQ(texts(render(cell(3), 80)), (V{"⏺ Bash(printf a…)", "⎿ a  [ctrl+o to expand]"}));
  // Only the last cell opens, and its two command lines then appear as separate rows with the
  // closing parenthesis on the second.
  h.toggle_last_tool_collapsed();
  EXPECT_EQ(texts(render(cell(3), 80)), (V{"⏺ Bash(printf a", "  echo b)", "⎿ a"}));
  // Opening a copy leaves the history as it was. Width 20 is passed again to show that an open
  // cell ignores it and keeps the command whole.
  ToolResult open = cell(2);
  open.collapsed = false;
  EXPECT_EQ(texts(render(open, 20)), (V{"⏺ Bash(ls -la && éé-long-command-here)",
                                        "⎿ -rwxr-xr-x 1 u u 9 run.sh", "  -x", "  +y"}));
}

}  // namespace
}  // namespace vesk::repl::tool_result
