// The line-mode chrome drawn into libvterm, a headless terminal: separators, prompt, editor
// rows and status bar on their rows, and a scroll region that keeps output above them.
#include "vesk/repl/rendering/chrome/chrome.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <cctype>

#include "vesk/repl/rendering/status_bar.h"

namespace vesk::repl::chrome {
namespace {

class Screen {
 public:
  // vterm_new takes rows before columns. UTF-8 has to be on before any bytes are fed, or the
  // separator and prompt characters would be read bytewise.
  Screen(int cols, int rows) : vt_(vterm_new(rows, cols)), cols_(cols), rows_(rows) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  // Row `y` as UTF-8, trailing blanks removed.
  std::string row(int y) const {
    std::string s;
    for (int x = 0; x < cols_; ++x) {
      VTermScreenCell c{};
      vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
      // A cell never written holds 0 and reads as a blank. Only the first code point of a cell is
      // kept.
      char32_t ch = c.chars[0] ? c.chars[0] : U' ';
      if (ch < 0x80) {
        s += static_cast<char>(ch);
      } else if (ch < 0x800) {
        s += static_cast<char>(0xC0 | (ch >> 6));
        s += static_cast<char>(0x80 | (ch & 0x3F));
      } else {
        // Three-byte form, used for the chrome's own symbols: "─" is U+2500 and becomes E2 94 80.
        s += static_cast<char>(0xE0 | (ch >> 12));
        s += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  int rows() const { return rows_; }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  int cols_, rows_;
};

// Whether `out` sets a scroll region (ESC [ 1 ; n r).
bool sets_region(const std::string& out) {
  // A cursor move to the top row, such as ESC [ 1 ; 1 H, begins the same way, so only digits
  // followed by "r" count and the search goes on after a miss.
  for (std::size_t at = out.find("\x1b[1;"); at != std::string::npos;
       at = out.find("\x1b[1;", at + 1)) {
    std::size_t i = at + 4;
    while (i < out.size() && std::isdigit(static_cast<unsigned char>(out[i]))) ++i;
    if (i < out.size() && out[i] == 'r') return true;
  }
  return false;
}

// One short of the width, as draw_separator_line draws it.
std::string separator(int width) {
  std::string s;
  for (int i = 1; i < width; ++i) s += "─";
  return s;
}

// Writes numbered lines from the top row; with a scroll region they scroll inside it only.
void flood(Screen& s, int lines) {
  // Begins at the top row, which lies inside any region the chrome sets. Every line ends in a
  // break, so the cursor finishes on an empty row below the last one.
  std::string out = "\x1b[1;1H";
  for (int i = 0; i < lines; ++i) out += "line " + std::to_string(i) + "\r\n";
  s.feed(out);
}

struct ChromeCase {
  const char* name;
  std::uint16_t width, height;
  std::string text;
  bool indent;
  Layout want;
  std::vector<std::pair<int, std::string>> rows;  // rows that must read so
  int region_bottom;                              // last scrolling row (0-based), -1: none set
};

TEST(LineChrome, RowsAndScrollRegionForEachSize) {
  // Each `want` lists the Layout fields in order. At 10 columns the eight characters fill the 8
  // left by the margin, so the editor takes two rows, the chrome 5, and the last scrolling row is
  // 24 - 5 - 1 = 18.
  const ChromeCase cases[] = {
      {"24 rows, empty text",
       80,
       24,
       "",
       false,
       {4, 21, 20, 22, 23, 1},
       {{20, separator(80)}, {21, "❯"}, {22, separator(80)}},
       19},
      {"10 columns, 8 characters",
       10,
       24,
       "abcdefgh",
       false,
       {5, 20, 19, 22, 23, 2},
       {{19, separator(10)}, {20, "❯ abcdefgh"}, {21, ""}, {22, separator(10)}},
       18},
      {"4 rows, three editor rows",
       80,
       4,
       "a\nb\nc",
       true,
       {6, 1, 0, 4, 5, 3},
       {{0, separator(80)}, {1, "  ❯ a"}, {2, "    b"}},
       -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineEditor ed;
    ed.indent = c.indent;
    ed.set(c.text);
    Palette palette;
    EXPECT_EQ(Layout::calculate(ed, c.width, c.height), c.want);
    std::string out;
    redraw_with_size(out, ed, palette, "ask", c.width, c.height);
    EXPECT_EQ(ed.prompt_row, c.want.prompt_row);
    EXPECT_TRUE(Layout::prompt_row_matches_expected(ed, c.width, c.height));
    // Four rows cannot hold a chrome of 6, so that case must set no region.
    EXPECT_EQ(sets_region(out), c.region_bottom >= 0);
    Screen s(c.width, c.height);
    s.feed(out);
    for (const auto& [r, text] : c.rows) EXPECT_EQ(s.row(r), text) << "row " << r;
    // In the four-row case the status row would be 5, which the screen does not have. Elsewhere
    // only the mode is looked for, since 10 columns leave no room for the rest.
    if (c.height > c.want.status_row) {
      const std::string status = s.row(c.want.status_row);
      EXPECT_NE(status.find("⏵⏵ ask"), std::string::npos) << status;
    }
    // Output written from the top scrolls only above the chrome.
    flood(s, 40);
    if (c.region_bottom >= 0) {
      EXPECT_EQ(s.row(c.region_bottom), "");  // the cursor's row after the last line break
      EXPECT_EQ(s.row(c.region_bottom - 1), "line 39");
      for (const auto& [r, text] : c.rows) EXPECT_EQ(s.row(r), text) << "after output, row " << r;
    } else {
      EXPECT_EQ(s.row(c.height - 2), "line 39");  // the whole screen scrolled
    }
  }
}

TEST(LineChrome, AStatusBarThatFitsAndAPartialRedraw) {
  LineEditor ed;
  ed.indent = true;
  Palette palette;
  std::string out;
  // 100 columns hold the whole status text, so the idle suffix is expected uncut.
  redraw_with_size(out, ed, palette, "ask", 100, 24);
  Screen s(100, 24);
  s.feed(out);
  EXPECT_EQ(s.row(23),
            "  ⏵⏵ ask permissions on" + std::string(rendering::status_bar::kIdleSuffix));
  EXPECT_EQ(s.row(21), "  ❯");
  // Typing keeps the chrome's place: only the editor row is drawn again.
  ed.insert_str("hi");
  // The screen keeps its content between feeds, so feeding only the new bytes shows what the
  // partial redraw changes by itself.
  out.clear();
  draw_editor_line(out, ed, palette, "ask", {100, 24});
  EXPECT_FALSE(sets_region(out)) << "no full redraw";
  s.feed(out);
  EXPECT_EQ(s.row(21), "  ❯ hi");
  // A line break moves the chrome up a row: a full redraw.
  ed.insert_str("\n");
  out.clear();
  draw_editor_line(out, ed, palette, "ask", {100, 24});
  s.feed(out);
  // "hi" and a line break take two editor rows: 24 - (2 + 2) = 20, with the separators on 19 and
  // 22.
  EXPECT_EQ(ed.prompt_row, 20);
  EXPECT_EQ(s.row(19), separator(100));
  EXPECT_EQ(s.row(20), "  ❯ hi");
  EXPECT_EQ(s.row(22), separator(100));
}

TEST(LineChrome, CursorPositionsAndEditorRows) {
  struct Case {
    std::string text;
    std::size_t cursor;
    bool indent;
    std::uint16_t width;
    std::pair<std::uint16_t, std::uint16_t> want;
    std::uint16_t rows;
  };
  // At width 1 the margin exceeds the width and the wrap falls back to 1. "abc" then takes three
  // rows plus the empty one opened after "c", and a cursor behind "a" is already on row 1.
  const Case cases[] = {
      {"ab", 2, true, 80, {6, 0}, 1},        {"", 0, false, 80, {2, 0}, 1},
      {"abcdefgh", 8, false, 10, {2, 1}, 2}, {"ab\n", 3, false, 80, {2, 1}, 2},
      {"ab", 2, false, 80, {4, 0}, 1},       {"abc", 1, false, 1, {2, 1}, 4},
      {"é€x", 5, false, 80, {4, 0}, 1},
  };
  for (const auto& c : cases) {
    LineEditor ed;
    ed.indent = c.indent;
    ed.set(c.text);
    // Assigned after set() so that the offset of the case is the one measured.
    ed.cursor = c.cursor;
    EXPECT_EQ(cursor_pos(ed, c.width), c.want) << c.text << " at " << c.cursor;
    EXPECT_EQ(editor_rows(ed, c.width), c.rows) << c.text;
  }
}

TEST(LineChrome, SeparatorsAndTheSubmittedPromptEcho) {
  std::string out;
  draw_separator_line(out, 1, 0, kSeparator, false);
  EXPECT_EQ(out, "\x1b[1;1H");  // a one-column terminal gets an empty separator
  out.clear();
  draw_separator_line(out, 5, 2, kSeparator, true);
  Screen s(5, 4);
  s.feed(out);
  EXPECT_EQ(s.row(2), "────");
  EXPECT_NE(out.find("\x1b[2K\x1b[2m"), std::string::npos);  // cleared, then dim

  out.clear();
  print_submitted_prompt(out, "abcdefgh\nxy", 10);
  // Width 10 less the prompt's 4 wraps at 6 characters, so "gh" moves to a padded row of its own
  // before the typed line break.
  EXPECT_EQ(out, "  \x1b[36m❯\x1b[0m abcdef\r\n    gh\r\n    xy\r\n");
  out.clear();
  print_submitted_prompt(out, std::string(80, 'a'), std::nullopt);
  // The first break follows the prompt's bytes and 76 characters, which shows the width used when
  // none is given.
  EXPECT_EQ(out.find("\r\n"), std::string(kIndentedPrompt).size() + 76);

  out.clear();
  set_scroll_region(out, 4, 4);
  // A chrome as tall as the terminal writes nothing, so the next call still appends to an empty
  // string and can be compared whole.
  EXPECT_EQ(out, "");
  set_scroll_region(out, 24, 4);
  EXPECT_EQ(out, "\x1b[1;20r");
}

TEST(LineChrome, PaletteShowsMatchesUnderThePromptAndTabCompletes) {
  Palette palette({"/config", "/exit", "/quit"});
  LineEditor ed;
  ed.indent = false;
  ed.set("/e");
  std::string out;
  // Ten rows with one editor row put the prompt on 10 - 3 = 7 and the palette on 8, where the
  // lower separator would be.
  redraw_with_size(out, ed, palette, "ask", 40, 10);
  EXPECT_TRUE(palette.open);
  ASSERT_EQ(palette.entries.size(), 1u);
  Screen s(40, 10);
  s.feed(out);
  EXPECT_EQ(s.row(7), "❯ /e");
  EXPECT_EQ(s.row(8), "  /exit");
  // Nothing is selected, so the completion comes from the single match.
  handle_tab(ed, palette);
  EXPECT_EQ(ed.buffer, "/exit");
  ed.set("/exit now");  // a space closes it
  out.clear();
  draw_editor_line(out, ed, palette, "ask", {40, 10});
  s.feed(out);
  EXPECT_FALSE(palette.open);
  // The prompt row did not move, so no full redraw took place: the palette itself put the
  // separator back.
  EXPECT_EQ(s.row(8), separator(40));
}

}  // namespace
}  // namespace vesk::repl::chrome
