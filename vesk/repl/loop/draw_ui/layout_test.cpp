// Layout regions and composer cursor arithmetic.
#include "vesk/repl/loop/draw_ui/layout.h"

#include <gtest/gtest.h>

namespace vesk::repl::loop::draw_ui {
namespace {

using cursor_math::composer_cursor_position;
using cursor_math::composer_rows;
using cursor_math::line_rows;

// The regions stack from the top and their heights fill the area: 9 + 11 + 4 = 24, then 22 + 2 + 3
// + 1 + 2 + 5 + 5 = 40 with the optional rows set, the transcript taking what is left.
TEST(ComputeLayout, RegionsInOrder) {
  LayoutInput in;
  FrameLayout l = compute_layout(tui::Rect{0, 0, 80, 24}, in);
  EXPECT_EQ(l.banner, (tui::Rect{0, 0, 80, 9}));
  EXPECT_EQ(l.transcript, (tui::Rect{0, 9, 80, 11}));
  EXPECT_EQ(l.chrome, (tui::Rect{0, 20, 80, 4}));  // separator, composer, separator, status
  EXPECT_EQ(l.composer_text_width, 78);
  EXPECT_EQ(l.prompt_width, 2);
  in.banner_hidden = true;
  in.notice_shown = 1;
  in.agent_rows = 3;
  in.think_rows = 1;
  in.queued_rows = 2;
  in.dock_rows = 2;
  in.palette_matches = 3;
  l = compute_layout(tui::Rect{0, 0, 80, 40}, in);
  EXPECT_EQ(l.banner.height, 0);
  EXPECT_EQ(l.transcript, (tui::Rect{0, 0, 80, 22}));
  EXPECT_EQ(l.docks, (tui::Rect{0, 22, 80, 2}));
  EXPECT_EQ(l.agent_status, (tui::Rect{0, 24, 80, 3}));
  EXPECT_EQ(l.think_line, (tui::Rect{0, 27, 80, 1}));
  EXPECT_EQ(l.queued_preview, (tui::Rect{0, 28, 80, 2}));
  EXPECT_EQ(l.palette_popup, (tui::Rect{0, 30, 80, 5}));
  EXPECT_EQ(l.chrome, (tui::Rect{0, 35, 80, 5}));
  // Too little room: the transcript gives way first.
  l = compute_layout(tui::Rect{0, 0, 80, 6}, LayoutInput{});
  EXPECT_EQ(l.transcript.height, 0);
  // Narrower than the 2-column prompt, the text width stops at 1 instead of reaching 0 or wrapping
  // around as an unsigned value.
  EXPECT_EQ(compute_layout(tui::Rect{0, 0, 1, 10}, LayoutInput{}).composer_text_width, 1);
  EXPECT_EQ(compute_layout(tui::Rect{0, 0, 0, 10}, LayoutInput{}).composer_text_width, 1);
}

TEST(CursorMath, RowsAndCursor) {
  EXPECT_EQ(line_rows("", 10), 1u);
  EXPECT_EQ(line_rows(std::string(10, 'a'), 10), 1u);
  EXPECT_EQ(line_rows(std::string(21, 'a'), 10), 3u);  // 2 × width + 1
  EXPECT_EQ(line_rows("aaaaaaaaa漢", 10), 2u);         // the wide letter does not straddle
  // The column counts characters, not bytes: é is 1 wide and 漢 is 2, which makes 3.
  EXPECT_EQ(cursor_math::line_prefix_width("é漢b", 2), 3u);
  EXPECT_EQ(cursor_math::composer_wrapped_height({"a", std::string(21, 'a')}, 0), 2u);

  // `row` and `col` place the cursor in the unwrapped lines, while `at` is (column, row) after
  // wrapping. In the third case "abc" takes one row and column 23 lies 2 full rows and 3 columns
  // into the next line, hence (3, 3).
  struct Case {
    std::vector<std::string> lines;
    std::size_t row, col;
    std::uint16_t width;
    std::size_t rows;
    std::pair<std::uint16_t, std::uint16_t> at;
  } cases[] = {
      {{""}, 0, 0, 10, 1, {0, 0}},
      {{"é"}, 0, 1, 10, 1, {1, 0}},  // one accented letter: one column
      {{"abc", std::string(25, 'x')}, 1, 23, 10, 4, {3, 3}},
      {{std::string(10, 'x')}, 0, 10, 10, 2, {0, 1}},  // after a full row the cursor opens one
      {{std::string(10, 'x')}, 0, 9, 10, 1, {9, 0}},
      {{"aaaaaaaaa漢z"}, 0, 10, 10, 2, {2, 1}},
  };
  for (const Case& c : cases) {
    tui::TextArea t(c.lines);
    t.set_cursor(c.row, c.col);
    // The count includes a row opened by the cursor, so the same ten letters give 2 rows with the
    // cursor at 10 but 1 row at 9.
    EXPECT_EQ(composer_rows(t, c.width), c.rows) << c.lines.back();
    EXPECT_EQ(composer_cursor_position(t, c.width), c.at) << c.lines.back();
  }
}

}  // namespace
}  // namespace vesk::repl::loop::draw_ui
