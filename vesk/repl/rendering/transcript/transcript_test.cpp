// Transcript building: per-kind renderers, trimming, separators, and the cache that must equal a
// full rebuild.
#include "vesk/repl/rendering/transcript/transcript.h"

#include <gtest/gtest.h>

#include <random>

#include "vesk/repl/rendering/transcript/render_test_util.h"

namespace vesk::repl::transcript {
namespace {

using repl::testing::dump;
using repl::testing::texts;
using V = std::vector<std::string>;

// These tests fill a HistoryState through its own adders and compare what build_transcript makes
// of it with expected text or styled dumps. The last test drives random edits and holds four
// TranscriptCache objects to a full rebuild after every step. The caches live through the whole
// run, so lines kept from one step are put to use in the next.
TEST(Transcript, EmptyAndBlankCells) {
  HistoryState h;
  EXPECT_TRUE(build_transcript(h.cells(), false).empty());
  h.add_system_info("before");
  // An answer of white space alone shows nothing and gets no separator either, so the expected
  // list has two empty lines, not three.
  h.add_model_delta("\n  \n\t\n");
  h.add_system_info("after");
  EXPECT_EQ(texts(build_transcript(h.cells(), false)), (V{"before", "", "after", ""}));
}

TEST(Transcript, KindsAndTheirStyles) {
  HistoryState h;
  h.add_prompt("two\nlines\n");
  // A prompt of newlines alone still shows its marker row, because "❯ " does not count as blank.
  h.add_prompt("\n\n");
  h.add_error("bad\nthing");
  h.add_system_info("a\nb");
  h.add_command_run("ls", "");
  // The output "x\r\ny\n" must give the two rows x and y: the carriage return is dropped and the
  // final newline adds no row.
  h.add_command_run("cat", "x\r\ny\n");
  h.add_model_delta("\n\n# Head\nbody\n\n");
  h.add_queued_row("later");
  const auto d = dump(build_transcript(h.cells(), false));
  // The queued row's full style prefix is not pinned. It is taken from the output itself, so the
  // big comparison covers the other 19 lines and the two checks below cover this one.
  const std::string queued = d[18];
  EXPECT_EQ(d, (V{"[c]❯ two", "[c]  lines", "[]", "[c]❯ ",      "[]",     "[r]Error: bad\nthing",
                  "[]",       "[dI]a\nb",   "[]", "[gB]⏺ ls", "[]",     "[gB]⏺ cat",
                  "[]x",      "[]y",        "[]", "[cB]Head",   "[]body", "[]",
                  queued,     "[]"}));
  EXPECT_TRUE(queued.starts_with("[")) << queued;
  EXPECT_NE(queued.find("D]▎ queued [D]later"), std::string::npos) << queued;
}

TEST(Transcript, RawModeShowsAnswersUnformatted) {
  HistoryState h;
  h.add_model_delta("# Head\n**b**\n");
  EXPECT_EQ(texts(build_transcript(h.cells(), true)), (V{"# Head", "**b**", ""}));
  EXPECT_EQ(texts(build_transcript(h.cells(), false)), (V{"Head", "b", ""}));
}

TEST(Transcript, TrimEdgesAndBlankTest) {
  // The U+3000 line stays because trimming works from both ends and stops at "a" and at "b".
  std::vector<tui::Line> lines{tui::Line(std::vector<tui::Span>{}),
                               tui::Line("  "),
                               tui::Line("a"),
                               tui::Line("\u3000"),
                               tui::Line("b"),
                               tui::Line(" \t")};
  trim_edges(lines);
  EXPECT_EQ(texts(lines), (V{"a", "\u3000", "b"}));
  EXPECT_TRUE(is_blank(tui::Line(std::vector<tui::Span>{tui::Span(""), tui::Span(" ")})));
  EXPECT_FALSE(is_blank(tui::Line("❯ ")));
}

// A transcript that changes the way a session changes it, checked against a full rebuild after
// every step, in both render modes.
TEST(TranscriptCache, EqualsAFullRebuildThroughEveryKindOfChange) {
  HistoryState h;
  TranscriptCache rich, raw_cache, toggled, by_state;
  // The fixed seed makes a failure repeatable. `check` draws from the same generator, so adding or
  // removing a check changes the pieces that follow.
  std::mt19937 rng(7);
  // Fences and their info strings come as separate pieces, so a later delta can change the meaning
  // of a line already rendered.
  const char* pieces[] = {"word ", "\n", "```", "py\n", "# h\n", "- **b** `c`\n", "\n\n", "x"};
  bool flip = false;
  // ASSERT_EQ returns from this lambda only, so the test goes on after a failed check.
  auto check = [&](const char* what) {
    const auto want_rich = dump(build_transcript(h.cells(), false));
    const auto want_raw = dump(build_transcript(h.cells(), true));
    ASSERT_EQ(dump(rich.build(h.cells(), false)), want_rich) << what;
    ASSERT_EQ(dump(raw_cache.build(h.cells(), true)), want_raw) << what;
    // The same through the state's change log.
    ASSERT_EQ(dump(by_state.build(h, false)), want_rich) << what;
    // A cache whose mode is switched now and then.
    flip = !flip && (rng() % 5 == 0);
    ASSERT_EQ(dump(toggled.build(h.cells(), flip)), flip ? want_raw : want_rich) << what;
  };
  for (int round = 0; round < 6; ++round) {
    h.add_prompt("question " + std::to_string(round));
    check("prompt");
    for (int i = 0; i < 40; ++i) {
      h.add_model_delta(pieces[rng() % std::size(pieces)]);
      check("delta");
    }
    h.finish_last_model_response();
    check("finish");
    if (round % 2 == 0) {
      // The replacement ends inside an open fence and shares nothing with the streamed text.
      h.replace_last_model_response("short\n```\nreplaced");
      check("replace");
    }
    // The tool cell lands after this row, so clearing the queued rows later removes lines from the
    // middle.
    h.add_queued_row("q");
    h.add_tool_result("edit", "Edited f (1 change)", "Edited f (1 change)\n@@ -1 +1 @@\n-a\n+b\n",
                      false);
    check("tool");
    h.toggle_last_tool_collapsed();
    check("toggle");
    if (auto* z = h.last_diff_zone_mut()) z->mark(HunkDecision::Accepted);
    check("mark");
  }
  h.clear_queued_rows();
  check("rows removed from the middle");
  h.truncate_to_prompt_turns(2);
  check("rewind");
  // Entries of cells that were removed must not pile up in the cache.
  EXPECT_LE(rich.size(), h.size());
  h.clear();
  check("clear");
}

}  // namespace
}  // namespace vesk::repl::transcript
