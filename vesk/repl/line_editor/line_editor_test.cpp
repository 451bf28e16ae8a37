// The line-mode input line: byte cursor on character boundaries, browsing the history with the
// unsent text kept, the wrapped row count, and the history file.
#include "vesk/repl/line_editor/line_editor.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::repl::line_editor {
namespace {

// Mixes one-, two- and four-byte characters so that a step of a single byte would show up in the
// cursor offsets.
TEST(LineEditor, CursorStaysOnCharacterBoundaries) {
  LineEditor e;
  e.insert(U'a');
  e.insert(U'\U0001F600');  // four bytes
  EXPECT_EQ(e.cursor, 5u);
  e.move_left();
  EXPECT_EQ(e.cursor, 1u);
  e.move_right();
  EXPECT_EQ(e.cursor, 5u);
  e.backspace();
  EXPECT_EQ(e.buffer, "a");
  EXPECT_EQ(e.cursor, 1u);
  // The string is 4 bytes long, so two moves left take the cursor from 4 to 3 to 1, and del() must
  // remove both bytes of the é.
  e.set("x\u00e9y");  // é is two bytes
  e.move_left();
  e.move_left();
  e.del();
  EXPECT_EQ(e.buffer, "xy");
  e.move_right();
  e.move_right();
  e.move_right();
  EXPECT_EQ(e.cursor, 2u);
  e.del();  // at the end: nothing
  EXPECT_EQ(e.buffer, "xy");
  e.move_left();
  e.kill_to_start();
  EXPECT_EQ(e.buffer, "y");
  EXPECT_EQ(e.cursor, 0u);
  e.backspace();  // at the start: nothing
  e.kill_to_end();
  EXPECT_EQ(e.buffer, "");
}

TEST(LineEditor, CommitTrimsAndKeepsDuplicates) {
  LineEditor e;
  // Both flags start opposite to their reset values, so the checks below prove that even a blank
  // commit resets them.
  e.interrupted = true;
  e.indent = false;
  e.set("  \t ");
  EXPECT_EQ(e.commit(), "");
  EXPECT_TRUE(e.history.empty());
  EXPECT_TRUE(e.indent);
  EXPECT_FALSE(e.interrupted);
  e.set(" hi\n");
  EXPECT_EQ(e.commit(), "hi");
  e.set("hi");
  e.commit();
  EXPECT_EQ(e.history, (std::vector<std::string>{"hi", "hi"}));
  EXPECT_EQ(e.buffer, "");
  EXPECT_EQ(e.cursor, 0u);
}

TEST(LineEditor, BrowsingRestoresTheUnsentTextExactly) {
  LineEditor e;
  e.history = {"one", "two"};
  e.history_next();  // not browsing: nothing
  EXPECT_FALSE(e.history_pos);
  e.set("draft \u00e9 ");
  // The cursor is moved away from the end to show that browsing brings back the text but not this
  // position. The draft's trailing space must survive too, since unlike commit() browsing does not
  // trim.
  e.cursor = 1;
  e.history_prev();
  EXPECT_EQ(e.buffer, "two");
  EXPECT_EQ(e.cursor, 3u);
  e.history_prev();
  e.history_prev();  // stays on the oldest
  EXPECT_EQ(e.buffer, "one");
  EXPECT_EQ(e.history_pos, 0u);
  e.history_next();
  EXPECT_EQ(e.buffer, "two");
  e.history_next();
  EXPECT_FALSE(e.history_pos);
  EXPECT_EQ(e.buffer, "draft \u00e9 ");
  EXPECT_EQ(e.cursor, e.buffer.size());
  // With no history, stepping back must neither touch the text nor start browsing.
  LineEditor empty;
  empty.set("x");
  empty.history_prev();
  EXPECT_EQ(empty.buffer, "x");
  EXPECT_FALSE(empty.history_pos);
}

// Each case gives text, width, prompt width and expected rows. Width 5 with prompt 2 leaves 3
// columns, so "ab" fits while "abc" fills the row and opens a second. With width 2 and prompt 4
// the space is clamped to one column, and each of the three characters adds a row.
TEST(LineEditor, DisplayLines) {
  struct Case {
    std::string text;
    std::uint16_t width, prompt;
    std::uint16_t rows;
  } cases[] = {
      {"", 5, 2, 1},
      {"abc", 5, 2, 2},
      {"abc", 10, 2, 1},
      {"a\nb", 10, 2, 2},
      {"ab", 5, 2, 1},
      {"abcdef", 5, 2, 3},
      {"abc", 2, 4, 4},
      {"\n\n", 10, 2, 3},
      {"\u00e9\u00e9\u00e9", 5, 2, 2},  // characters, not bytes
  };
  for (const Case& c : cases) {
    LineEditor e;
    e.set(c.text);
    EXPECT_EQ(e.display_lines(c.width, c.prompt), c.rows)
        << '"' << c.text << "\" " << c.width << '/' << c.prompt;
  }
  LineEditor big;
  // 70000 newlines would make 70001 rows, more than 16 bits can hold, so the count must stop at
  // 65535.
  big.set(std::string(70000, '\n'));
  EXPECT_EQ(big.display_lines(80, 2), 65535);
}

TEST(LineEditor, HistoryFileKeepsTheNewest2000) {
  testkit::TempHome home;
  // Neither directory has been made yet, so save_history has to create both.
  const auto file = home.path() / "deep" / "dir" / "history";
  LineEditor e;
  for (int i = 0; i < 2500; ++i) e.history.push_back("entry " + std::to_string(i));
  e.save_history(file);
  LineEditor back;
  back.load_history(file);
  ASSERT_EQ(back.history.size(), 2000u);
  EXPECT_EQ(back.history.front(), "entry 500");
  EXPECT_EQ(back.history.back(), "entry 2499");

  // Covers a blank line, which is skipped, and a last line without a newline, which still counts.
  testkit::write_file(file, "a\n\nb\nc");
  back.load_history(file);
  EXPECT_EQ(back.history, (std::vector<std::string>{"a", "b", "c"}));
  back.load_history(home.path() / "missing");
  EXPECT_EQ(back.history.size(), 3u);  // unreadable: unchanged
}

}  // namespace
}  // namespace vesk::repl::line_editor
