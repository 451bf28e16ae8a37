// The command palette's scores and highlighting, the composer's completion providers, and the
// line-mode palette drawn into libvterm, a headless terminal, at several widths.
#include "vesk/repl/commands/palette.h"

#include <gtest/gtest.h>
#include <vterm.h>

#include <fstream>

#include "testkit/temp_home.h"

namespace vesk::repl::commands::palette {
namespace {
namespace fs = std::filesystem;

// Checks the suggestion code at three levels: scores and highlighting directly, completion through
// its public entry point with a temporary home and a fixed set of skills, and the line-mode
// palette by reading back the cells of a libvterm screen. Screen closes the loop for the last: the
// palette asks it for cursor and size, its output is fed into the emulator, and the rows are then
// compared as text. Expected lists rely on the registered command names and descriptions, so
// changing a command can change them.
std::vector<std::string> names(const auto& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name);
  return out;
}

TEST(CommandPalette, ScoresOrderTheCandidates) {
  using command_palette::candidates;
  using command_palette::score;
  // Each row is name, query and expected score. "model" against "/mode" gives 0 because the final
  // "l" is missing, and "/MÖ" gives 0 because only ASCII letters are lowered, so "Ö" does not
  // equal "ö".
  const std::tuple<const char*, const char*, unsigned> cases[] = {
      {"/model", "/model", 1000}, {"/model", "/mod", 500},  {"/model", "model", 200},
      {"/mode", "model", 0},      {"/model", "MODEL", 200}, {"/model", "/mdl", 100},
      {"/model", "", 1},          {"/mödel", "/mö", 500},   {"/mödel", "/MÖ", 0}};
  for (auto [name, query, want] : cases)
    EXPECT_EQ(score(name, query), want) << name << " " << query;
  const auto all = candidates("");
  // An empty query keeps every command, so this number changes with each command added or removed.
  ASSERT_EQ(all.size(), 49u);
  EXPECT_TRUE(
      std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.name < b.name; }));
  EXPECT_EQ(names(candidates("/mode")),
            (std::vector<std::string>{"/mode", "/model", "/why-model"}));
  EXPECT_EQ(names(candidates("/model")).front(), "/model");
  EXPECT_TRUE(candidates("/qqqzz").empty());
}

TEST(CommandPalette, NameSpansHighlightTheQuery) {
  using command_palette::highlight::name_spans;
  const auto red = tui::Color::rgb(200, 0, 0);
  // The query is in capitals, yet the bold span must hold the name's own "mod".
  auto spans = name_spans("/model", "MOD", false);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].content, "/");
  EXPECT_EQ(spans[1].content, "mod");
  EXPECT_TRUE(tui::has(spans[1].style.add, tui::Modifier::Bold));
  EXPECT_FALSE(tui::has(spans[0].style.add, tui::Modifier::Bold));
  EXPECT_EQ(spans[1].style.fg, red);
  auto sel = name_spans("/model", "", true);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel[0].style.bg, red);
  EXPECT_EQ(sel[0].style.fg, tui::Color::White);
  // "/mdl" matches only with gaps, so there is nothing to mark and the name stays in one piece.
  EXPECT_EQ(name_spans("/model", "/mdl", false).size(), 1u);
}

TEST(Completion, ProvidersAnswerByTheTextsBeginning) {
  testkit::TempHome home;
  const fs::path cwd = home.path() / "w";
  // Eight directories, two more than a completion may return, so that "./" runs into the limit.
  for (const char* n : {"b", "a", "c", "d", "e", "f", "g", "src"}) fs::create_directories(cwd / n);
  std::ofstream(cwd / "src" / "main.cpp") << "x";
  std::ofstream(home.path() / "Doc.txt") << "x";
  // "settings" repeats a command's name, and "Refactor" has a capital, to try duplicates and
  // letter case.
  const skills::SkillRegistry skills({{"review-x", "R", "", std::nullopt},
                                      {"Refactor", "F", "", std::nullopt},
                                      {"settings", "dup", "", std::nullopt},
                                      {"sql", "Q", "", std::nullopt}});
  auto complete = [&](std::string_view text) {
    return names(completion::complete({text, skills, cwd}));
  };
  using V = std::vector<std::string>;
  // Five featured entries leave one free slot, which goes to the first command by name.
  EXPECT_EQ(complete("/"), (V{"/help", "/model", "/session", "/skills", "/exit", "/add-dir"}));
  // Five commands start with "/s". The skill "settings" is dropped as a duplicate and takes no
  // slot, so "sql" gets the sixth.
  EXPECT_EQ(complete("/s"),
            (V{"/sampling", "/session", "/settings", "/skills", "/switch", "/sql"}));
  // Command names are compared with case and none starts with "/S"; both results come from the
  // skills, whose prefix search ignores case.
  EXPECT_EQ(complete("/S"), (V{"/settings", "/sql"}));
  EXPECT_EQ(complete("/mod"), (V{"/mode", "/model"}));
  EXPECT_EQ(complete("$re"), (V{"$review-x", "$Refactor"}));
  EXPECT_EQ(complete("./").size(), 6u);
  const auto here = complete("./");
  EXPECT_TRUE(std::is_sorted(here.begin(), here.end()));
  EXPECT_EQ(complete("./src/"), (V{"./src/main.cpp"}));
  EXPECT_EQ(completion::complete({"./s", skills, cwd}).front().description, "dir");
  // The match is found in the expanded home, but the result keeps the typed "~/".
  EXPECT_EQ(complete("~/D"), (V{"~/Doc.txt"}));
  // None of these is claimed by a provider: a dot or tilde needs its slash first.
  for (const char* none : {".", "..", "x", "~", ""}) EXPECT_TRUE(complete(none).empty()) << none;
}

// A headless terminal that answers the palette's cursor and size questions.
class Screen {
 public:
  // libvterm takes rows before columns, the reverse of this constructor. The callbacks capture
  // this, so a Screen must stay where it was built.
  Screen(int cols, int rows) : vt_(vterm_new(rows, cols)), cols_(cols), rows_(rows) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
    term.cursor = [this]() -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
      // The emulator's position is zero-based, which is what the palette expects.
      VTermPos p;
      vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
      return std::pair<std::uint16_t, std::uint16_t>(p.col, p.row);
    };
    term.size = [this]() -> std::optional<std::pair<std::uint16_t, std::uint16_t>> {
      return std::pair<std::uint16_t, std::uint16_t>(cols_, rows_);
    };
    term.write = [this](std::string_view b) {
      // Counts the palette's writes only; what a test sends through feed() directly is left out.
      ++writes;
      feed(b);
      return true;
    };
  }
  ~Screen() { vterm_free(vt_); }
  void feed(std::string_view b) { vterm_input_write(vt_, b.data(), b.size()); }
  VTermScreenCell cell(int y, int x) const {
    VTermScreenCell c{};
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
  }
  // Reads a screen row as UTF-8 without trailing blanks. An empty cell holds 0 and becomes a
  // space. Only the first code point of a cell is read.
  std::string row(int y) const {
    std::string s;
    for (int x = 0; x < cols_; ++x) {
      const VTermScreenCell c = cell(y, x);
      if (c.chars[0] == static_cast<std::uint32_t>(-1)) continue;  // second half of a wide one
      char32_t ch = c.chars[0] ? c.chars[0] : U' ';
      if (ch < 0x80) {
        s += static_cast<char>(ch);
      } else if (ch < 0x800) {
        s += static_cast<char>(0xC0 | (ch >> 6));
        s += static_cast<char>(0x80 | (ch & 0x3F));
      } else {
        // Three bytes cover characters up to U+FFFF, enough for the border: U+2500 becomes E2 94
        // 80.
        s += static_cast<char>(0xE0 | (ch >> 12));
        s += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (ch & 0x3F));
      }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  legacy::PaletteTerminal term;
  int writes = 0;

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  int cols_, rows_;
};

// Takes a string because the border character is three bytes long and can't be a single char.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(LinePalette, DrawsUnderThePromptAtEachWidth) {
  const skills::SkillRegistry skills({{"monster", "a skill", "", std::nullopt}});
  for (int cols : {50, 80, 300}) {
    Screen screen(cols, 24);
    // The escape sequence counts from 1, so the prompt is on zero-based row 5, the border on 6 and
    // the items on 7 to 10.
    screen.feed("\x1b[6;1H> /");
    legacy::Palette p;
    p.draw("/", skills, screen.term);
    // The border stops at 200 columns, which the 300-column screen shows.
    EXPECT_EQ(screen.row(6), repeat("─", std::min(cols, 200))) << cols;
    const std::size_t name_w = cols <= 60 ? 20 : 28;
    // Trailing blanks are cut off because row() does the same.
    auto item = [&](const std::string& name, const std::string& desc) {
      std::string r = "  " + name + std::string(name_w - name.size(), ' ') + " " + desc;
      while (!r.empty() && r.back() == ' ') r.pop_back();
      return r;
    };
    const std::size_t desc_w = cols <= 60 ? cols - 26 : cols - 34;
    // Counts bytes, which equals columns for these ASCII descriptions. At 50 columns 24 remain, so
    // the 30 characters of "/add-dir" are cut to "Add a directory to th...".
    auto cut = [&](std::string d) {
      return d.size() <= desc_w ? d : d.substr(0, desc_w - 3) + "...";
    };
    EXPECT_EQ(screen.row(7), item("/add-dir", cut("Add a directory to the session"))) << cols;
    EXPECT_EQ(screen.row(8), item("/advisor", cut("Get AI advice")));
    EXPECT_EQ(screen.row(9), item("/agents", cut("List active subagent sessions and worktrees")));
    EXPECT_EQ(
        screen.row(10),
        item("/auto-route", cut("Test providers live, switch to best  e.g. /auto-route next")));
    EXPECT_EQ(screen.row(11), "");
    // The border and four items.
    EXPECT_EQ(p.drawn_rows, 5);
    EXPECT_EQ(screen.cell(7, 2).fg.type & VTERM_COLOR_TYPE_MASK, VTERM_COLOR_INDEXED);
    // Column 2 is the first letter of the name, after the two blanks of indent.
    EXPECT_EQ(screen.cell(7, 2).fg.indexed.idx, 6);  // cyan names

    // "/mo": the three commands and the skill; Up from no selection picks the last one.
    screen.feed("o");
    p.draw("/mo", skills, screen.term);
    EXPECT_EQ(p.shown_names, (std::vector<std::string>{"/mode", "/model", "/monitor", "/monster"}));
    p.up("/mo", skills, screen.term);
    EXPECT_EQ(p.selected, 3u);
    // Selection 3 is the fourth item, on row 7 + 3 = 10. Reverse video starts at column 0, as the
    // indent is highlighted with the name.
    EXPECT_TRUE(screen.cell(10, 0).attrs.reverse);
    EXPECT_FALSE(screen.cell(7, 0).attrs.reverse);
    // Going down from the last item wraps to the first, and the old row must lose its highlight.
    p.down("/mo", skills, screen.term);
    EXPECT_EQ(p.selected, 0u);
    EXPECT_TRUE(screen.cell(7, 0).attrs.reverse);
    EXPECT_FALSE(screen.cell(10, 0).attrs.reverse);
    const int writes = screen.writes;
    p.draw("/mo", skills, screen.term);  // unchanged text: nothing is drawn
    EXPECT_EQ(screen.writes, writes);
    p.draw("/mo x", skills, screen.term);  // not a palette query: forgotten, screen untouched
    EXPECT_EQ(p.drawn_rows, 0);
    EXPECT_EQ(screen.writes, writes);
  }
}

TEST(LinePalette, NoRoomNearTheBottomAndWidthHelpers) {
  const skills::SkillRegistry skills;
  Screen screen(80, 10);
  // Zero-based this is row 8 of 10, so one row is left below. The border would fill it, so the
  // palette draws nothing at all.
  screen.feed("\x1b[9;1H/");  // second-to-last row
  legacy::Palette p;
  p.draw("/", skills, screen.term);
  EXPECT_EQ(p.drawn_rows, 0);
  EXPECT_TRUE(p.shown_names.empty());
  EXPECT_EQ(screen.row(9), "");
  using legacy::pad_to_width;
  using legacy::truncate_to_width;
  EXPECT_EQ(truncate_to_width("abcdefgh", 6), "abc...");
  EXPECT_EQ(truncate_to_width("abcdef", 2), "..");
  // Seven columns less three dots leave four, which is two wide characters.
  EXPECT_EQ(truncate_to_width("日本語です", 7), "日本...");
  // Four columns are in use, so two spaces are added; counting bytes would add none.
  EXPECT_EQ(pad_to_width("日本", 6), "日本  ");
  EXPECT_EQ(pad_to_width("abcdef", 3), "abcdef");
  EXPECT_EQ(legacy::parse_palette_prefix("/mo"), "/mo");
  EXPECT_EQ(legacy::parse_palette_prefix("/mo\tx"), std::nullopt);
}

}  // namespace
}  // namespace vesk::repl::commands::palette
