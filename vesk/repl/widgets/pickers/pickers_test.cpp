// The picker, folder modal and palette widgets drawn into buffers: windows, markers, fitting,
// colours and sizes.
#include "vesk/repl/widgets/pickers/pickers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/tui/buffer_dump_test.h"

namespace vesk::repl::widgets::pickers {
namespace {

using tui::Color;
using tui::Modifier;
namespace fs = std::filesystem;

// `y` must be a row of the buffer; the index is not checked.
std::string row_text(const tui::Buffer& b, std::uint16_t y) { return b.text_rows()[y]; }
// The first row whose text contains `needle`.
int find_row(const tui::Buffer& b, std::string_view needle) {
  const auto rows = b.text_rows();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].find(needle) != std::string::npos) return int(i);
  // Tests that use the result as a coordinate assert that it is not negative first, since −1
  // narrowed to 16 bits would be 65535.
  return -1;
}
// The column of the first cell showing `symbol` on row y.
int find_col(const tui::Buffer& b, std::uint16_t y, std::string_view symbol) {
  // Compares whole cells, so `symbol` must be what a single cell holds. Searching the row's text
  // instead would give a byte offset, which differs from the column once symbols such as "│" or
  // "✓" come before it.
  for (std::uint16_t x = 0; x < b.area().width; ++x)
    if (b.at(x, y).symbol == symbol) return x;
  return -1;
}

model_catalog::ModelEntry entry(std::string provider, std::string id, bool available = true) {
  model_catalog::ModelEntry e = model_catalog::synthetic("", "", "");
  e.provider = std::move(provider);
  // `id` is copied here and moved on the next line; the order matters because it is empty or
  // unspecified after the move.
  e.model_id = id;
  e.display_name = std::move(id);
  e.available = available;
  return e;
}

// googletest builds a new fixture for each test, and its members exist before `SetUp` runs. The
// folder roots are therefore invalidated with the temporary home already in place, so that none
// remain from an earlier test.
class ModelPickerWidgetTest : public ::testing::Test {
 protected:
  void SetUp() override { model_catalog::roots::invalidate(); }
  testkit::TempHome home;
};

TEST_F(ModelPickerWidgetTest, SearchLineAndStatusLine) {
  ModelPickerState s;
  tui::Buffer b(tui::Rect{0, 0, 50, 20});
  ModelPickerWidget{s}.render(b.area(), b);
  const int y = find_row(b, "Search");
  ASSERT_GE(y, 0);
  EXPECT_EQ(b.at(std::uint16_t(find_col(b, y, "S")), y).fg, Color::DarkGray);
  // No cursor block while the query is empty; once there is text, the block follows it. `y` is
  // reused for the second buffer because both have the same size.
  EXPECT_EQ(find_col(b, y, "█"), -1);
  s.query = "g";
  tui::Buffer b2(tui::Rect{0, 0, 50, 20});
  ModelPickerWidget{s}.render(b2.area(), b2);
  EXPECT_NE(row_text(b2, y).find("g█"), std::string::npos);
  EXPECT_NE(find_row(b2, " Select model "), -1);

  // The hint is set as well, to show that a running detection takes precedence over it. A total of
  // 0 reads as "starting"; the hint returns when detection ends, and the default text when the
  // hint is empty too.
  s.detecting = true;
  s.hint = "something";
  EXPECT_EQ(model_picker::status_line(s).text(), "Detecting models: starting...");
  s.detect_total = 3;
  s.detect_done = 1;
  s.detect_ok = 1;
  EXPECT_EQ(model_picker::status_line(s).text(), "Detecting models: 1/3 tested, 1 working");
  s.detecting = false;
  EXPECT_EQ(model_picker::status_line(s).text(), "something");
  s.hint.clear();
  EXPECT_EQ(model_picker::status_line(s).text(), "Detect all tests live API access");
}

TEST_F(ModelPickerWidgetTest, ListWindowKeepsTheSelectionOnTheLastLine) {
  // Row 12 has to be the last of 10 lines, so the window starts at 12 − 10 + 1 = 3. Row 9 still
  // fits a window starting at 0.
  EXPECT_EQ(model_picker::first_row(12, 10), 3u);
  EXPECT_EQ(model_picker::first_row(9, 10), 0u);
  std::vector<model_catalog::ModelEntry> items;
  // One provider for every model gives a single header at row 0, which puts model i on row i + 1.
  for (int i = 0; i < 28; ++i) items.push_back(entry("P", "m" + std::to_string(i)));
  model_catalog::install(items);
  ModelPickerState s = ModelPickerState::create();  // header, 28 models, scan header, add row
  s.cursor = 12;
  tui::Buffer b(tui::Rect{0, 0, 40, 10});
  model_picker::render_list(b, b.area(), s);
  // The trailing space tells m2 apart from m20 to m27.
  EXPECT_NE(row_text(b, 0).find("m2 "), std::string::npos);  // row 3
  EXPECT_NE(row_text(b, 9).find("m11"), std::string::npos);  // row 12
  // Column 20 lies well to the right of the short label, so this checks that the highlight covers
  // the line and not just the text.
  EXPECT_EQ(b.at(20, 9).bg, Color::rgb(50, 100, 180));
}

TEST_F(ModelPickerWidgetTest, MarkersLabelsAndBackgrounds) {
  auto fav = entry("P", "fav");
  auto off = entry("P", "off", false);
  auto detect = entry("", "__detect__");
  model_catalog::install({detect, fav, off});
  ModelPickerState s = ModelPickerState::create();
  // Set after `create()`, yet the rows listed below are expected to reflect it.
  s.favorites = {"fav"};
  s.current_model = "fav";
  // Rows: Favorites, fav, __detect__, P header, off, scan header, add row.
  tui::Buffer b(tui::Rect{0, 0, 40, 8});
  // The selection sits on the add row, away from the rows whose own colours are checked.
  s.cursor = 6;
  model_picker::render_list(b, b.area(), s);
  EXPECT_TRUE(row_text(b, 0).starts_with("★ Favorites  ")) << row_text(b, 0);
  EXPECT_EQ(b.at(0, 0).fg, Color::rgb(255, 200, 50));
  EXPECT_TRUE(row_text(b, 1).starts_with(" ★  ✓ fav  ")) << row_text(b, 1);
  EXPECT_EQ(b.at(1, 1).fg, Color::rgb(255, 200, 50));
  // Column 6 is the first letter of the label, after the marker, the tick and their spaces. Column
  // 39 is the last one and shows that the current model's background fills the row.
  EXPECT_EQ(b.at(6, 1).fg, Color::White);
  EXPECT_EQ(b.at(6, 1).bg, Color::rgb(40, 80, 60));
  EXPECT_EQ(b.at(39, 1).bg, Color::rgb(40, 80, 60));
  EXPECT_TRUE(row_text(b, 2).starts_with(" ◆    __detect__ ")) << row_text(b, 2);
  EXPECT_EQ(b.at(1, 2).fg, Color::rgb(80, 180, 220));
  EXPECT_TRUE(row_text(b, 3).starts_with("▼ P ")) << row_text(b, 3);
  EXPECT_TRUE(has(b.at(0, 3).modifier, Modifier::Bold));
  EXPECT_TRUE(row_text(b, 4).starts_with(" ●    off")) << row_text(b, 4);
  EXPECT_EQ(b.at(1, 4).fg, Color::rgb(200, 60, 60));
  EXPECT_TRUE(row_text(b, 6).starts_with("  + Add model folder…")) << row_text(b, 6);
  EXPECT_EQ(b.at(2, 6).fg, Color::White);
  // Selected: the highlight replaces the current model's background.
  s.cursor = 1;
  tui::Buffer b2(tui::Rect{0, 0, 40, 8});
  model_picker::render_list(b2, b2.area(), s);
  EXPECT_EQ(b2.at(6, 1).bg, Color::rgb(50, 100, 180));
  // Moving the selection to the row below leaves the favourites header's colour alone.
  EXPECT_EQ(b2.at(0, 0).fg, Color::rgb(255, 200, 50));
  // A collapsed group shows its arrow.
  s.collapsed = {"P"};
  tui::Buffer b3(tui::Rect{0, 0, 40, 8});
  model_picker::render_list(b3, b3.area(), s);
  EXPECT_TRUE(row_text(b3, 3).starts_with("▶ P ")) << row_text(b3, 3);
}

TEST_F(ModelPickerWidgetTest, LabelTruncationAndFolderHint) {
  using model_picker::util::truncate;
  // Length is counted in characters: the tick takes three bytes, yet this text counts as 8 and
  // fits. One more character leaves 5 and the three dots.
  EXPECT_EQ(truncate("✓ abcdef", 8), "✓ abcdef");
  EXPECT_EQ(truncate("✓ abcdefg", 8), "✓ abc...");
  EXPECT_EQ(truncate("abcd", 3), "");
  // Width 15: the label has 10 characters of room.
  auto e = entry("P", "abcdefgh");
  e.path = "/very/long/path/to/weights";
  model_catalog::install({e});
  ModelPickerState s = ModelPickerState::create();
  s.current_model = "abcdefgh";
  tui::Buffer b(tui::Rect{0, 0, 15, 3});
  model_picker::render_list(b, b.area(), s);
  // Four columns of marker, ten of label and one at the end make up the 15.
  EXPECT_EQ(row_text(b, 1), " ?  ✓ abcdefgh ");  // two columns left: no hint
  tui::Buffer b2(tui::Rect{0, 0, 24, 3});
  model_picker::render_list(b2, b2.area(), s);
  // At 24 columns, the 4 + 10 before it and two spaces put the hint's "…" at column 16, so column
  // 17 below is its first letter. The seven characters of the hint and a closing space fill the
  // row.
  EXPECT_EQ(row_text(b2, 1), " ?  ✓ abcdefgh  …eights ");
  EXPECT_EQ(b2.at(17, 1).fg, Color::rgb(130, 130, 130));
}

TEST(FolderHint, HomePrefixIsAPlainTextPrefix) {
  testkit::ScopedEnv home("HOME", "/home/al");
  // The comparison ignores path separators, so HOME also matches inside a longer folder name.
  EXPECT_EQ(model_picker::folder_hint::short_("/home/alice/models"), "~ice/models");
  // The raw path has 15 characters; it fits into 9 only because HOME is replaced before the length
  // is checked.
  EXPECT_EQ(model_picker::folder_hint::fit("/home/al/models", 9), "~/models");
  EXPECT_EQ(model_picker::folder_hint::fit("/x/ééé/models", 6), "…odels");
  EXPECT_EQ(model_picker::folder_hint::fit("/x", 0), "");
}

TEST(ProviderColors, OnlyWellFormedFilesColour) {
  using model_picker::colors::parse_color_map;
  // A list of the wrong length loses just its own entry, and the valid one beside it stays.
  const auto m = parse_color_map("OpenAI: [1, 2, 3]\nTwo: [1, 2]\nFour: [1, 2, 3, 4]\n");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("OpenAI"), (std::array<std::uint8_t, 3>{1, 2, 3}));
  // A number that does not fit a byte empties the whole map, including the valid B. A second YAML
  // document does the same.
  EXPECT_TRUE(parse_color_map("A: [300, 1, 1]\nB: [1, 2, 3]\n").empty());
  EXPECT_TRUE(parse_color_map("A: [1, 2, 3]\n---\nB: [1, 2, 3]\n").empty());
  EXPECT_TRUE(parse_color_map("A: red\n").empty());
  EXPECT_TRUE(parse_color_map("").empty());
}

TEST(ProviderPickerWidgetTest, ScrollsToTheSelectionAndTicksTheCurrent) {
  ProviderPickerState s = ProviderPickerState::create(
      "groq", {{"auto", "Auto"}, {"openai", "OpenAI"}, {"anthropic", "Claude"}, {"groq", "Groq"}});
  // [Auto-Route] Auto [Paid] OpenAI Claude [Free] Groq
  s.selected = 4;
  // The box is 56 × 8 here, which leaves 6 inner lines: the hints and five items, of which three
  // exist from index 4 on.
  tui::Buffer b(tui::Rect{0, 0, 60, 12});
  ProviderPickerWidget{s}.render(b.area(), b);
  const int hints = find_row(b, "↑↓ navigate  Enter select  Esc cancel");
  ASSERT_GE(hints, 0);
  EXPECT_NE(row_text(b, std::uint16_t(hints + 1)).find("► Claude"), std::string::npos);
  EXPECT_NE(row_text(b, std::uint16_t(hints + 2)).find("─ Free ─"), std::string::npos);
  EXPECT_NE(row_text(b, std::uint16_t(hints + 3)).find("  Groq ✓"), std::string::npos);
  // OpenAI is item 3, just above the selection, and the list begins at the selection.
  EXPECT_EQ(find_row(b, "OpenAI"), -1);
  EXPECT_NE(find_row(b, "Select Provider"), -1);
  const auto line = provider_picker::item_line(s.items[4], true, "groq");
  EXPECT_EQ(line.spans[0].style.fg, Color::White);
  // Item 6 is Groq; the tick comes from its id "groq", not from the capitalised name.
  EXPECT_EQ(provider_picker::item_line(s.items[6], false, "groq").spans.back().content, " ✓");
  // With no items at all, the frame and the hints are still drawn.
  ProviderPickerState empty;
  tui::Buffer e(tui::Rect{0, 0, 60, 12});
  ProviderPickerWidget{empty}.render(e.area(), e);
  EXPECT_NE(find_row(e, "Esc cancel"), -1);
}

TEST_F(ModelPickerWidgetTest, FolderModalListFieldAndShorten) {
  FolderModalState m = FolderModalState::create();
  tui::Buffer b(tui::Rect{0, 0, 120, 30});
  FolderModalWidget{m}.render(b.area(), b);
  EXPECT_NE(find_row(b, "No folders configured — type a path below"), -1);
  EXPECT_NE(find_row(b, "Add folder:"), -1);
  const int field = find_row(b, "type or paste a path…");
  ASSERT_GE(field, 0);
  // The first "t" of the row begins the placeholder, so the cursor's cell is one column to its
  // left.
  const int px = find_col(b, std::uint16_t(field), "t");
  EXPECT_TRUE(has(b.at(std::uint16_t(px - 1), std::uint16_t(field)).modifier, Modifier::Reversed));
  m.cursor_visible = false;
  tui::Buffer b2(tui::Rect{0, 0, 120, 30});
  FolderModalWidget{m}.render(b2.area(), b2);
  EXPECT_FALSE(
      has(b2.at(std::uint16_t(px - 1), std::uint16_t(field)).modifier, Modifier::Reversed));

  // Eight folders in a list of five rows with the seventh selected: no row is highlighted.
  std::string roots;
  for (int i = 1; i <= 8; ++i) roots += "[[roots]]\npath = \"/f" + std::to_string(i) + "\"\n";
  fs::create_directories(home.path() / ".vesk");
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before the next draw reads it. The draws above already asked for the roots, hence the
  // invalidation that follows.
  std::ofstream(home.path() / ".vesk" / "model-roots.toml") << roots;
  model_catalog::roots::invalidate();
  m.selected = 6;
  tui::Buffer b3(tui::Rect{0, 0, 40, 20});  // box 20 × 12: list 12 − 2 − 5 = 5 rows
  FolderModalWidget{m}.render(b3.area(), b3);
  EXPECT_NE(find_row(b3, " ▸ /f5"), -1);
  EXPECT_EQ(find_row(b3, "/f6"), -1);
  // The seventh folder lies below the five visible rows. All cells are checked, so the highlight
  // may not appear on another row either.
  for (const tui::Cell& c : b3.cells()) EXPECT_NE(c.bg, Color::rgb(50, 100, 180));

  // HOME changes only after the draws that need the roots file in the temporary home.
  testkit::ScopedEnv h("HOME", "/home/u");
  EXPECT_EQ(folder_modal::shorten("/home/u/models", 20), "~/models");
  // The path has 17 characters, and the last 7 after the ellipsis are exactly the folder's name.
  // Counting bytes would cut elsewhere because of the accents.
  EXPECT_EQ(folder_modal::shorten("/data/ééé/modèles", 8), "…modèles");
  EXPECT_EQ(folder_modal::shorten("/data", 0), "");
}

TEST(PaletteWidgets, ModalSizesWindowsAndPadding) {
  const Color blue = Color::rgb(0, 100, 210);
  auto draw = [&](std::size_t n, std::size_t sel) {
    CommandPaletteModal m;
    for (std::size_t i = 0; i < n; ++i) m.entries.push_back({"/c" + std::to_string(i), "d"});
    m.selected = sel;
    m.accent = blue;
    tui::Buffer b(tui::Rect{0, 0, 80, 40});
    m.render(b.area(), b);
    // The height is measured from the rounded corners, which no entry or hint contains: from the
    // first "╭" to the last "╰", both rows included.
    int top = -1, bottom = -1;
    for (std::uint16_t y = 0; y < 40; ++y) {
      for (std::uint16_t x = 0; x < 80; ++x) {
        if (b.at(x, y).symbol == "╭" && top < 0) top = y;
        if (b.at(x, y).symbol == "╰") bottom = y;
      }
    }
    return std::pair{bottom - top + 1, b};
  };
  // 3 entries + 5 make 8. With none the sum is 5, and the minimum of 6 applies.
  EXPECT_EQ(draw(3, 0).first, 8);
  EXPECT_EQ(draw(0, 0).first, 6);
  auto [h, b] = draw(3, 1);
  const int row = find_row(b, "/c1");
  ASSERT_GE(row, 0);
  // Neither the name nor the frame contains a "d", so the first one on this row is the
  // description.
  const int dx = find_col(b, std::uint16_t(row), "d");
  EXPECT_EQ(b.at(std::uint16_t(dx), std::uint16_t(row)).bg, blue);
  EXPECT_EQ(CommandPaletteModal::first_shown(40, 10, 25), 20u);
  EXPECT_EQ(CommandPaletteModal::first_shown(40, 10, 39), 34u);
  // All 5 entries fit into 10 rows, so the window stays at 0 wherever the selection is.
  EXPECT_EQ(CommandPaletteModal::first_shown(5, 10, 4), 0u);
  auto pad = [&](std::string name) {
    const auto line = CommandPaletteModal::row({name, "x"}, "", false, blue);
    // Counted from the end because the name can take several spans; the padding is the one before
    // the description.
    return line.spans[line.spans.size() - 2].content.size();
  };
  // 20 is the longest name aligned to column 22. At 21 the fixed gap takes over and gives the same
  // 2, and "fives" gets 22 − 5 = 17.
  EXPECT_EQ(pad(std::string(20, 'n')), 2u);
  EXPECT_EQ(pad(std::string(21, 'n')), 2u);
  EXPECT_EQ(pad("fives"), 17u);
  const auto sel = CommandPaletteModal::row({"/help", "x"}, "", true, Color::rgb(200, 0, 0));
  EXPECT_EQ(sel.spans.back().style.bg, Color::rgb(200, 0, 0));
}

TEST(PaletteWidgets, NameSpans) {
  auto spans = palette::name_spans("/Model", "mo", false);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].content, "/");
  // The match ignores case, but the span keeps the name's own capital letter.
  EXPECT_EQ(spans[1].content, "Mo");
  EXPECT_TRUE(has(spans[1].style.add, Modifier::Bold));
  EXPECT_EQ(spans[2].style.fg, Color::rgb(200, 0, 0));
  EXPECT_EQ(palette::name_spans("/x", "", true)[0].style.bg, Color::rgb(200, 0, 0));
  // A query that is not found leaves the name in one piece.
  EXPECT_EQ(palette::name_spans("/x", "zz", false).size(), 1u);
}

TEST(PaletteWidgets, PopupHighlightsOnlyTheSelection) {
  PalettePopupWidget p{std::nullopt, {{"/a", "first"}, {"/b", "second"}, {"/c", "third"}}};
  tui::Buffer b(tui::Rect{0, 0, 40, 4});  // two rows inside the border
  p.render(b.area(), b);
  // The two characters of "/a" and 20 spaces bring the description to column 22 inside the border.
  EXPECT_TRUE(row_text(b, 1).starts_with("│/a" + std::string(20, ' ') + "first")) << row_text(b, 1);
  EXPECT_EQ(find_row(b, "/c"), -1);
  for (const tui::Cell& c : b.cells()) EXPECT_NE(c.bg, Color::rgb(200, 0, 0));
  p.selected = 1;
  tui::Buffer b2(tui::Rect{0, 0, 40, 4});
  p.render(b2.area(), b2);
  // The border takes row 0, so entry 1 is on row 2. Entry 0 on row 1 keeps the red as its text
  // colour.
  EXPECT_EQ(b2.at(1, 2).bg, Color::rgb(200, 0, 0));
  EXPECT_EQ(b2.at(1, 1).fg, Color::rgb(200, 0, 0));
  tui::Buffer b3(tui::Rect{0, 0, 40, 4});
  // The buffer has four rows but the area has none; the cells must stay blank, so not even a
  // border may be drawn.
  p.render(tui::Rect{0, 0, 40, 0}, b3);
  for (const tui::Cell& c : b3.cells()) EXPECT_EQ(c.symbol, " ");
}

}  // namespace
}  // namespace vesk::repl::widgets::pickers
