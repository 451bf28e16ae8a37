// Buffer dumps of the layout and the widgets.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/tui/block.h"
#include "vesk/tui/buffer_dump_test.h"
#include "vesk/tui/clear.h"
#include "vesk/tui/layout.h"
#include "vesk/tui/list.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/paragraph.h"
#include "vesk/tui/textarea.h"

namespace vesk::tui {
namespace {

using testing::dump;
using C = Constraint;

class Tui : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no two tests share a home_.
  testkit::TempHome home_;
};

// Bytes index strings, characters count cursor positions and columns place cells. The cases pick
// texts where these differ: "日本" is 3 bytes and 2 columns per character, so 6, 2 and 4.
TEST_F(Tui, MeasuresAreKeptApart) {
  struct Case {
    std::string text;
    std::size_t bytes, chars, columns;
  } cases[] = {
      {"abc", 3, 3, 3},     {"é", 2, 1, 1},  // precomposed
      {"e\u0301", 3, 2, 1},                  // e + combining acute: no column of its own
      {"日本", 6, 2, 4},                     // wide
      {"a\tb", 3, 3, 2},                     // a control takes no column
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byte_len(c.text), c.bytes) << c.text;
    EXPECT_EQ(char_count(c.text), c.chars) << c.text;
    EXPECT_EQ(display_width(c.text), c.columns) << c.text;
  }
}

// Sizes run along the split direction. Three equal Min parts share 10 as 4, 3, 3, the odd cell
// going to the first. With 5 cells for 2 + Min(2) + 2, one is lacking and the Min part drops to 1,
// below its minimum, while the fixed parts stay whole. With 4 cells for 3 + Min(0) + 2, the Min
// part has nothing to give, so the last part loses one.
TEST_F(Tui, LayoutSplitsAndShrinks) {
  struct Case {
    std::uint16_t total;
    std::vector<Constraint> parts;
    std::vector<std::uint16_t> sizes;
  } cases[] = {
      // Spare room stays after the last part when no part is Min.
      {10, {C::length(3), C::length(2)}, {3, 2}},
      // A Min part takes the spare room.
      {10, {C::length(3), C::min(1), C::length(2)}, {3, 5, 2}},
      {10, {C::min(0), C::min(0), C::min(0)}, {4, 3, 3}},
      {20, {C::percentage(15), C::percentage(70), C::percentage(15)}, {3, 14, 3}},
      // Too little room: the Min(0) part gives way first, then the fixed parts from the end.
      {4, {C::length(3), C::min(0), C::length(2)}, {3, 0, 1}},
      {2, {C::min(0), C::length(3)}, {0, 2}},
      {5, {C::length(2), C::min(2), C::length(2)}, {2, 1, 2}},
      {0, {C::length(2), C::min(1)}, {0, 0}},
  };
  for (const Case& c : cases) {
    // Each case runs in both directions, from an origin that isn't zero along the split (2 and 1),
    // so a split that forgot to add the area's offset would fail. The cross sizes 7 and 3 must
    // come through unchanged.
    std::vector<Rect> v = split(Rect{0, 2, 7, c.total}, Direction::Vertical, c.parts);
    std::vector<Rect> h = split(Rect{1, 0, c.total, 3}, Direction::Horizontal, c.parts);
    // ASSERT ends the test here, because the loop below uses v's indices on c.sizes.
    ASSERT_EQ(v.size(), c.sizes.size());
    // The expected start of each part is the sum of the sizes before it, which checks that parts
    // touch without gaps or overlap.
    std::uint16_t y = 2, x = 1;
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i], (Rect{0, y, 7, c.sizes[i]})) << "total " << c.total << " part " << i;
      EXPECT_EQ(h[i], (Rect{x, 0, c.sizes[i], 3})) << "total " << c.total << " part " << i;
      y = std::uint16_t(y + c.sizes[i]);
      x = std::uint16_t(x + c.sizes[i]);
    }
  }
}

// The parts ask for 2 + 0 + 2 rows and get 2, 0 and 1. "gone" is rendered into an area of no
// height and must leave no trace.
TEST_F(Tui, LayoutDumpOfAShrunkScreen) {
  Buffer buf(Rect{0, 0, 6, 3});
  auto parts = split(buf.area(), Direction::Vertical, {C::length(2), C::min(0), C::length(2)});
  Paragraph(Text::raw("top\nmid")).render(parts[0], buf);
  Paragraph(Text::raw("gone")).render(parts[1], buf);
  // The paragraph's own style fills its whole area: all six cells of the row are red though "end"
  // covers three.
  Paragraph(Text::raw("end")).with_style(fg(Color::Red)).render(parts[2], buf);
  EXPECT_EQ(dump(buf),
            "|top   |\n"
            "|mid   |\n"
            "|end   |\n"
            "--\n"
            "......\n"
            "......\n"
            "aaaaaa\n"
            "a = fg=Red\n");
}

// Each case gives a paragraph, an area and the exact rows, padded with blanks to the width. In the
// scroll case "aa bb cc dd" wraps at 5 into two rows, and skipping one leaves "cc dd" and a blank
// row, so the scroll counts wrapped rows rather than lines of the source. Centring "abc" in 6
// leaves 3 spare columns, one to the left and two to the right.
TEST_F(Tui, ParagraphWrapsTrimsScrollsAndAligns) {
  struct Case {
    const char* name;
    Paragraph p;
    std::uint16_t w, h;
    std::vector<std::string> rows;
  } cases[] = {
      {"cut without wrap", Paragraph(Text::raw("hello world")), 8, 1, {"hello wo"}},
      {"word wrap, continuation rows trimmed",
       Paragraph(Text::raw("  one two   three")).with_wrap({true}),
       8,
       3,
       {"  one   ", "two     ", "three   "}},
      {"without trim the blanks start the next row",
       Paragraph(Text::raw("one two   three")).with_wrap({false}),
       7,
       3,
       {"one two", "       ", "three  "}},
      {"a word longer than a row is broken",
       Paragraph(Text::raw("abcdefghij k")).with_wrap({true}),
       4,
       3,
       {"abcd", "efgh", "ij k"}},
      {"vertical scroll after wrapping",
       Paragraph(Text::raw("aa bb cc dd")).with_wrap({true}).with_scroll(1),
       5,
       2,
       {"cc dd", "     "}},
      {"horizontal scroll without wrap",
       Paragraph(Text::raw("0123456789")).with_scroll(0, 3),
       4,
       1,
       {"3456"}},
      {"centre",
       Paragraph(Text::raw("ab\nabc")).with_alignment(Alignment::Center),
       6,
       2,
       {"  ab  ", " abc  "}},
      {"right", Paragraph(Text::raw("ab")).with_alignment(Alignment::Right), 5, 1, {"   ab"}},
      {"a line's own alignment wins",
       Paragraph(Text{{Line("l"), Line("r").aligned(Alignment::Right)}}),
       3,
       2,
       {"l  ", "  r"}},
      {"wide characters wrap by columns",
       Paragraph(Text::raw("日本語 テスト")).with_wrap({true}),
       6,
       2,
       {"日本語", "テスト"}},
  };
  for (const Case& c : cases) {
    Buffer buf(Rect{0, 0, c.w, c.h});
    c.p.render(buf.area(), buf);
    // The case's name is the only thing that tells which entry failed.
    EXPECT_EQ(buf.text_rows(), c.rows) << c.name;
  }
}

TEST_F(Tui, ParagraphStylesSpansOverTheLine) {
  Buffer buf(Rect{0, 0, 7, 1});
  Line l({Span("ab", fg(Color::Green)), Span("cd", Style{}.add_modifier(Modifier::Bold))});
  // The line's background shows through both spans, since neither sets one, while green and bold
  // stay with their own span. The last three cells have no style: a line's style covers its text,
  // unlike a paragraph's, which fills the area.
  l.style = bg(Color::indexed(17));
  Paragraph(Text{{l}}).render(buf.area(), buf);
  EXPECT_EQ(dump(buf),
            "|abcd   |\n"
            "--\n"
            "aabb...\n"
            "a = fg=Green bg=#17\n"
            "b = bg=#17 bold\n");
}

// The title starts right after the left corner, and its bold is added to the border's colour
// instead of replacing it. A block 10 wide has 8 columns between the corners, so "a long title" is
// cut to "a long t" and the right corner survives.
TEST_F(Tui, TitledBlocks) {
  Buffer buf(Rect{0, 0, 10, 6});
  auto rows = split(buf.area(), Direction::Vertical, {C::length(3), C::length(3)});
  Block()
      .with_borders(Borders::All)
      .with_title(Line(" Plain "))
      .with_border_style(fg(Color::DarkGray))
      .with_title_style(Style{}.add_modifier(Modifier::Bold))
      .render(rows[0], buf);
  Block b = Block().with_borders(Borders::All).with_border_type(BorderType::Rounded);
  // with_title changes b in place: its result is dropped here, yet the title shows in the dump.
  b.with_title(Line("a long title"));
  b.render(rows[1], buf);
  // The area left inside a 3-row bordered block is a single row of 8 columns.
  Paragraph(Text::raw("inside")).render(b.inner(rows[1]), buf);
  EXPECT_EQ(dump(buf),
            "|┌ Plain ─┐|\n"
            "|│        │|\n"
            "|└────────┘|\n"
            "|╭a long t╮|\n"
            "|│inside  │|\n"
            "|╰────────╯|\n"
            "--\n"
            "abbbbbbbaa\n"
            "a........a\n"
            "aaaaaaaaaa\n"
            "..........\n"
            "..........\n"
            "..........\n"
            "a = fg=DarkGray\n"
            "b = fg=DarkGray bold\n");
}

TEST_F(Tui, ClearBlanksAnOverlay) {
  Buffer buf(Rect{0, 0, 4, 2});
  Paragraph(Text::raw("xxxx\nxxxx")).with_style(bg(Color::Blue)).render(buf.area(), buf);
  // Both the text and the blue background go in columns 1 and 2, and the columns on either side
  // keep theirs.
  Clear{}.render(Rect{1, 0, 2, 2}, buf);
  EXPECT_EQ(dump(buf),
            "|x  x|\n"
            "|x  x|\n"
            "--\n"
            "a..a\n"
            "a..a\n"
            "a = bg=Blue\n");
}

// Six items in three rows with item 4 selected: the list scrolls until the selection is on the
// last row, showing items 2 to 4. The other rows are indented by the width of "> " so the labels
// line up, and the highlight covers the full row, symbol included.
TEST_F(Tui, ListKeepsTheSelectionInView) {
  std::vector<ListItem> items;
  for (int i = 0; i < 6; ++i) items.push_back({Line("item" + std::to_string(i)), {}});
  Buffer buf(Rect{0, 0, 7, 3});
  List(items)
      .with_selected(4)
      .with_highlight_symbol("> ")
      .with_highlight_style(Style{}.add_modifier(Modifier::Reversed))
      .render(buf.area(), buf);
  EXPECT_EQ(dump(buf),
            "|  item2|\n"
            "|  item3|\n"
            "|> item4|\n"
            "--\n"
            ".......\n"
            ".......\n"
            "aaaaaaa\n"
            "a = reversed\n");
}

TEST_F(Tui, TextAreaEditsByCharacters) {
  TextArea t;
  t.insert_str("héllo\nwörld");
  EXPECT_EQ(t.cursor(), (std::pair<std::size_t, std::size_t>{1, 5}));
  t.move_cursor(CursorMove::Up);
  // Up keeps column 5, the end of "héllo", and Back makes it 4, so the deletion below takes
  // character 3 and leaves "hélo" with the cursor at column 3.
  t.move_cursor(CursorMove::Back);
  EXPECT_TRUE(t.delete_char());  // removes the second 'l'
  t.move_cursor(CursorMove::Head);
  t.move_cursor(CursorMove::Forward);
  t.move_cursor(CursorMove::Forward);
  t.insert_char(U'✓');
  EXPECT_EQ(t.text(), "hé✓lo\nwörld");
  EXPECT_EQ(t.cursor(), (std::pair<std::size_t, std::size_t>{0, 3}));
  t.move_cursor(CursorMove::End);
  // Joining doesn't move the cursor from column 5, so the insert_newline that follows splits the
  // line at the same spot and restores both rows.
  EXPECT_TRUE(t.delete_next_char());  // joins the lines
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"hé✓lowörld"}));
  t.insert_newline();
  EXPECT_EQ(t.lines(), (std::vector<std::string>{"hé✓lo", "wörld"}));
  // The cursor is already at (1, 0) after the split. Deleting backwards from there joins the rows
  // and puts the cursor at the seam, column 5.
  t.move_cursor(CursorMove::Head);
  EXPECT_TRUE(t.delete_char());
  EXPECT_EQ(t.cursor(), (std::pair<std::size_t, std::size_t>{0, 5}));
  // The joined line "hé✓lowörld" is one word, since é, ✓ and ö all count as word characters, so
  // the cursor goes straight to its start.
  t.move_cursor(CursorMove::WordBack);
  EXPECT_EQ(t.cursor(), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST_F(Tui, TextAreaScrollsSidewaysAndDown) {
  TextArea t({"short", "a line much wider than the view", "third", "fourth"});
  // "short" ends before column 13, where the view will start, so its row comes out blank.
  t.set_cursor(1, 20);
  Buffer buf(Rect{0, 0, 8, 2});
  t.render(buf.area(), buf);
  // The cursor (column 20) is the view's last column, so the view starts at column 13.
  EXPECT_EQ(t.viewport_origin(), (std::pair<std::size_t, std::size_t>{0, 13}));
  EXPECT_EQ(dump(buf),
            "|        |\n"
            "|ider tha|\n"
            "--\n"
            "........\n"
            "aaaaaaab\n"
            "a = underlined\n"
            "b = underlined reversed\n");
  // Row 3 in a view 2 high gives a top row of 3 - 2 + 1 = 2. Column 2 is left of the old start,
  // 13, so the view moves back just to column 2, not to 0.
  t.set_cursor(3, 2);
  t.set_cursor_line_style(Style{});
  // The assignment yields buf itself, now blank, so no cells of the first render remain. Both
  // buffers have the same area, so the order in which the arguments are evaluated makes no
  // difference.
  t.render(buf.area(), buf = Buffer(Rect{0, 0, 8, 2}));
  EXPECT_EQ(t.viewport_origin(), (std::pair<std::size_t, std::size_t>{2, 2}));
  EXPECT_EQ(dump(buf),
            "|ird     |\n"
            "|urth    |\n"
            "--\n"
            "........\n"
            "a.......\n"
            "a = reversed\n");
  EXPECT_EQ(t.screen_cursor(), (std::pair<std::uint16_t, std::uint16_t>{0, 1}));
}

// A wide character takes two cells, and overwriting either half must blank the other, or a row
// would show half a character. Here 日 is in columns 0 and 1 and 本 in 2 and 3, so "x" at 1 blanks
// column 0 and "y" at 3 blanks column 2.
TEST_F(Tui, WideCharactersKeepTheirHalvesConsistent) {
  Buffer buf(Rect{0, 0, 5, 1});
  buf.set_string(0, 0, "日本", {});
  buf.set_string(1, 0, "x", {});  // over the right half of 日
  EXPECT_EQ(buf.text_rows(), (std::vector<std::string>{" x本 "}));
  buf.set_string(3, 0, "y", {});  // over the right half of 本
  EXPECT_EQ(buf.text_rows(), (std::vector<std::string>{" x y "}));
  // 日 fills columns 3 and 4, and 本 would start at column 5, outside the buffer.
  buf.set_string(3, 0, "日本", {});  // the second one does not fit whole
  EXPECT_EQ(buf.text_rows(), (std::vector<std::string>{" x 日"}));
}

}  // namespace
}  // namespace vesk::tui
