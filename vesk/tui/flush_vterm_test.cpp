// Frames flushed as diffs into libvterm, a headless terminal: after every frame its screen must
// show exactly the last buffer.
#include <gtest/gtest.h>
#include <vterm.h>

#include <random>

#include "testkit/temp_home.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/terminal.h"

namespace vesk::tui {
namespace {

// Draws frames through a Terminal whose MemoryBackend collects the bytes, then checks those bytes.
// The random test feeds them to one libvterm screen that is kept across frames and compares it
// cell by cell with the model buffer, so a diff that leaves a wrong cell behind shows up. The
// other two tests match the escape sequences themselves, for the cost of a small change, a resize
// and the cursor. Each draw has to be followed by a take() before the next one, or the bytes of
// two frames run together.
class Screen {
 public:
  // libvterm takes rows first, the reverse of this constructor's order.
  Screen(int cols, int rows) : vt_(vterm_new(rows, cols)) {
    // Without UTF-8 mode the multi-byte symbols would not be decoded as single characters.
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    // A hard reset before the first feed, so the comparison starts from blank cells with default
    // colours.
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  VTermScreenCell cell(int x, int y) const {
    VTermScreenCell c{};
    // VTermPos is row, then column, hence y before x.
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

// What libvterm holds for one of our colours, as text, so a mismatch reads plainly.
std::string expect_color(Color c, bool fg) {
  if (c.kind == Color::Kind::Reset) return fg ? "default-fg" : "default-bg";
  if (c.kind == Color::Kind::Indexed) return "index " + std::to_string(c.index());
  if (c.kind == Color::Kind::Rgb)
    return "rgb " + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
  // Relies on the named kinds being declared in palette order: Black gives index 0, the kind after
  // it index 1.
  return "index " + std::to_string(int(c.kind) - int(Color::Kind::Black));
}

std::string actual_color(const VTermColor& c, bool fg) {
  // The default flags are tested first because libvterm gives a default colour a concrete value as
  // well; tested later, it would read as an index or an rgb triple.
  if (fg && VTERM_COLOR_IS_DEFAULT_FG(&c)) return "default-fg";
  if (!fg && VTERM_COLOR_IS_DEFAULT_BG(&c)) return "default-bg";
  if (VTERM_COLOR_IS_INDEXED(&c)) return "index " + std::to_string(c.indexed.idx);
  return "rgb " + std::to_string(c.rgb.red) + "," + std::to_string(c.rgb.green) + "," +
         std::to_string(c.rgb.blue);
}

// The first cell where the screen differs from `buf`, described; empty when they agree.
std::string compare(const Screen& s, const Buffer& buf) {
  const Rect a = buf.area();
  for (std::uint16_t y = 0; y < a.height; ++y) {
    for (std::uint16_t x = 0; x < a.width; ++x) {
      const Cell& want = buf.at(x, y);
      // The second column of a wide symbol is covered by the width check on the cell that holds
      // the symbol.
      if (want.continuation()) continue;
      VTermScreenCell got = s.cell(x, y);
      std::string where = "cell " + std::to_string(x) + "," + std::to_string(y) + ": ";
      std::u32string want_chars, got_chars;
      // next_char moves `i` past the character it returns, so the loop has no step of its own.
      for (std::size_t i = 0; i < want.symbol.size();) want_chars += next_char(want.symbol, i);
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && got.chars[i] != 0; ++i)
        got_chars += char32_t(got.chars[i]);
      // libvterm reports a cell that was erased or never written as having no characters, while
      // the buffer holds a space there; the two look the same.
      if (got_chars.empty()) got_chars = U" ";
      if (want_chars != got_chars) return where + "text differs";
      if (display_width(want.symbol) == 2 && got.width != 2) return where + "not wide";
      if (expect_color(want.fg, true) != actual_color(got.fg, true))
        return where + "fg " + actual_color(got.fg, true) + " want " + expect_color(want.fg, true);
      if (expect_color(want.bg, false) != actual_color(got.bg, false))
        return where + "bg " + actual_color(got.bg, false) + " want " +
               expect_color(want.bg, false);
      if (bool(got.attrs.bold) != has(want.modifier, Modifier::Bold)) return where + "bold";
      if (bool(got.attrs.italic) != has(want.modifier, Modifier::Italic)) return where + "italic";
      if (bool(got.attrs.reverse) != has(want.modifier, Modifier::Reversed))
        return where + "reverse";
      // libvterm stores an underline style, not a flag, so a non-zero value of whatever style
      // counts as underlined.
      if ((got.attrs.underline != 0) != has(want.modifier, Modifier::Underlined))
        return where + "underline";
      if (bool(got.attrs.strike) != has(want.modifier, Modifier::CrossedOut))
        return where + "strike";
    }
  }
  return "";
}

class Flush : public ::testing::Test {
 protected:
  testkit::TempHome home_;
};

// The seed is fixed, so a failing frame number can be reproduced. The model carries over from
// frame to frame, and each draw copies it whole into the frame; what reaches the screen is the
// terminal's own diff.
TEST_F(Flush, RandomFramesLeaveTheScreenEqualToTheLastBuffer) {
  const std::uint16_t W = 23, H = 7;
  std::mt19937 rng(20261227);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  // Plain letters, letters with combining marks and two-column characters together make overwrites
  // of half a wide character come up. With W = 23, a wide symbol can also be placed at column 22,
  // where it has no room.
  const std::vector<std::string> symbols = {"a", "Z", " ",  "é",  "e\u0301", "a\u0308\u0323",
                                            "λ", "─", "日", "本", "語",      "#"};
  auto color = [&]() -> Color {
    switch (pick(4)) {
      case 0:
        return Color::Reset;
      case 1:
        return Color{Color::Kind(1 + pick(16))};
      case 2:
        return Color::indexed(std::uint8_t(pick(256)));
      default:
        return Color::rgb(std::uint8_t(pick(256)), std::uint8_t(pick(256)),
                          std::uint8_t(pick(256)));
    }
  };
  // compare() does not look at Dim, but SGR 22 ends Bold and Dim together, so a mix of the two
  // tests that Bold survives when Dim is dropped.
  const Modifier mods[] = {Modifier::Bold,     Modifier::Dim,        Modifier::Italic,
                           Modifier::Reversed, Modifier::Underlined, Modifier::CrossedOut};
  Buffer model(Rect{0, 0, W, H});
  auto backend = std::make_unique<MemoryBackend>(Size{W, H});
  // Taken before the move: the terminal owns the backend from then on, and this pointer is good as
  // long as `term` lives.
  MemoryBackend* mem = backend.get();
  Terminal term(std::move(backend));
  Screen screen(W, H);
  for (int frame = 0; frame < 300; ++frame) {
    // About one frame in five changes up to 60 of the 161 cells, the others 1 to 6, so both dense
    // and sparse diffs occur.
    int changes = pick(5) == 0 ? 60 : 1 + pick(6);
    for (int k = 0; k < changes; ++k) {
      Style st;
      st.fg = color();
      st.bg = color();
      for (Modifier m : mods) {
        if (pick(3) == 0)
          st.add_modifier(m);
        else
          st.remove_modifier(m);
      }
      const std::string& sym = symbols[std::size_t(pick(int(symbols.size())))];
      model.set_symbol(std::uint16_t(pick(W)), std::uint16_t(pick(H)), sym, int(display_width(sym)),
                       st);
    }
    // True for frames 50, 147 and 244: a clear in mid-run must be followed by a full repaint.
    if (frame % 97 == 50) {
      ASSERT_FALSE(term.clear());
    }
    ASSERT_FALSE(term.draw([&](Frame& f) { f.buffer() = model; }));
    screen.feed(mem->take());
    std::string diff = compare(screen, model);
    ASSERT_EQ(diff, "") << "frame " << frame;
  }
}

TEST_F(Flush, OneChangedCellCostsAFewBytes) {
  auto backend = std::make_unique<MemoryBackend>(Size{200, 60});
  MemoryBackend* mem = backend.get();
  Terminal term(std::move(backend));
  // Neighbouring cells get different letters, 'a' to 't' when `c` is 'a', all in one colour.
  auto fill = [](Buffer& b, char c) {
    for (std::uint16_t y = 0; y < 60; ++y)
      for (std::uint16_t x = 0; x < 200; ++x)
        b.set_symbol(x, y, std::string(1, char(c + (x + y) % 20)), 1, fg(Color::indexed(160)));
  };
  ASSERT_FALSE(term.draw([&](Frame& f) { fill(f.buffer(), 'a'); }));
  const std::size_t full = mem->take().size();
  ASSERT_FALSE(term.draw([&](Frame& f) {
    fill(f.buffer(), 'a');
    f.buffer().set_symbol(100, 30, "#", 1, {});
  }));
  std::string one = mem->take();
  // The bound covers the synchronized-update markers, one cursor move, the style change and the
  // character.
  EXPECT_LT(one.size(), 48u) << ::testing::PrintToString(one);
  EXPECT_GT(full, 200u * 60u);
  EXPECT_EQ(one.rfind("\x1b[?2026h", 0), 0u);
  // Escape sequences count from 1, row first: cell 100,30 is addressed as 31;101.
  EXPECT_NE(one.find("\x1b[31;101H"), std::string::npos);
  // Nothing changed: nothing written.
  ASSERT_FALSE(term.draw([&](Frame& f) {
    fill(f.buffer(), 'a');
    f.buffer().set_symbol(100, 30, "#", 1, {});
  }));
  EXPECT_EQ(mem->take(), "");
  // A resize repaints everything.
  mem->set_size(Size{100, 10});
  ASSERT_FALSE(term.draw([&](Frame& f) { f.buffer().set_string(0, 9, "end", {}); }));
  std::string after = mem->take();
  EXPECT_NE(after.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(after.find("\x1b[10;1Hend"), std::string::npos);
}

TEST_F(Flush, TheCursorIsShownWhereTheFrameAsksAndOtherwiseHidden) {
  auto backend = std::make_unique<MemoryBackend>(Size{10, 2});
  MemoryBackend* mem = backend.get();
  Terminal term(std::move(backend));
  // Draws one frame and returns just its bytes. EXPECT is used because ASSERT returns without a
  // value, which a lambda returning a string does not allow.
  auto frame = [&](std::optional<std::pair<std::uint16_t, std::uint16_t>> at, const char* text) {
    EXPECT_FALSE(term.draw([&](Frame& f) {
      f.buffer().set_string(0, 0, text, {});
      if (at) f.set_cursor(at->first, at->second);
    }));
    return mem->take();
  };
  EXPECT_EQ(frame(std::nullopt, "ab"), "\x1b[?2026h\x1b[?25l\x1b[1;1Hab\x1b[?2026l");
  EXPECT_EQ(frame(std::nullopt, "ab"), "");
  // The text is unchanged, so only the cursor is moved, to column 2, row 1 (sent as 2;3), and then
  // shown.
  EXPECT_EQ(frame({{2, 1}}, "ab"), "\x1b[?2026h\x1b[2;3H\x1b[?25h\x1b[?2026l");
  EXPECT_EQ(frame({{2, 1}}, "ab"), "");
  // A cell write moves the terminal's cursor: it is put back.
  EXPECT_EQ(frame({{2, 1}}, "ax"), "\x1b[?2026h\x1b[1;2Hx\x1b[2;3H\x1b[?2026l");
  EXPECT_EQ(frame(std::nullopt, "ax"), "\x1b[?2026h\x1b[?25l\x1b[?2026l");
}

}  // namespace
}  // namespace vesk::tui
