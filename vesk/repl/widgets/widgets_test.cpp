// The fixed widgets against the documented edge cases: rows drawn into small buffers.
#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/widgets/banner.h"
#include "vesk/repl/widgets/glyphs_txt.h"
#include "vesk/repl/widgets/modals.h"
#include "vesk/repl/widgets/queued_preview.h"
#include "vesk/repl/widgets/spinner_lines.h"
#include "vesk/repl/widgets/status_row.h"
#include "vesk/repl/widgets/suggestions_labels.h"
#include "vesk/tui/buffer_dump_test.h"
#include "vesk/tui/measure.h"

namespace vesk::repl::widgets {
namespace {

using namespace std::chrono_literals;
using tui::Buffer;
using tui::Rect;

// Checks the widgets by drawing them into small in-memory buffers and reading back symbols,
// colours and modifiers. row_text and cells turn buffer cells into strings without trailing
// blanks, so an expected row can be written without its padding, while role looks up the colour
// the theme gives a name. Times, monitor counts and environment variables are set by the tests
// that depend on them, which keeps results apart from the real clock and the user's shell. Helpers
// such as the wrapping and scroll functions are also called directly.
std::string row_text(const Buffer& b, std::uint16_t y = 0) {
  std::string s = b.text_rows()[y];
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The symbols of `n` cells from column `x` of row `y`, trailing blanks dropped.
std::string cells(const Buffer& b, std::uint16_t y, std::uint16_t x, std::uint16_t n) {
  std::string s;
  for (std::uint16_t i = x; i < x + n; ++i) s += b.at(i, y).symbol;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

tui::Color role(std::string_view r) { return rendering::theme::to_toolkit::color(r); }

// The expected texts follow the byte rule. The head is 15 bytes but only 11 columns, so width 15
// still shows it whole, while width 14 already takes the cut form although the columns would
// suffice.
TEST(ThinkLine, ShortensByBytes) {
  // A fixed start and a now computed from it make the elapsed time exact; the real clock plays no
  // part in the result.
  const Instant t0{std::chrono::hours(1)};
  struct Case {
    std::uint16_t width;
    std::uint64_t tokens;
    std::chrono::seconds after;
    const char* want;
  } cases[] = {
      {200, 1200, 75s, " ✻ Working… (1m 15s · thought 1200 tokens)"},
      {200, 0, 0s, " ✻ Working… (still thinking)"},
      {200, 5, 0s, " ✻ Working… (thought 5 tokens)"},
      {200, 0, 120s, " ✻ Working… (2m)"},
      {20, 0, 0s, " ✻ Working…"},  // 30 bytes do not fit, the 15-byte head does
      {15, 0, 0s, " ✻ Working…"},
      {14, 0, 0s, " ✻ Working……"},  // N = 9: the label's 8 characters and "…"
      {12, 0, 0s, " ✻ Workin…"},    // N = 7
      {9, 0, 0s, " ✻ Wor…"},        // N = 4
      {8, 0, 0s, " ✻"},             // N = 3
      {5, 0, 0s, " ✻"},
  };
  for (const Case& c : cases) {
    // A new buffer for each case keeps cells of an earlier, wider row from showing up in a
    // narrower one.
    Buffer b(Rect{0, 0, c.width, 1});
    ThinkLineWidget{0, c.tokens, t0, t0 + c.after}.render(b.area(), b);
    EXPECT_EQ(row_text(b), c.want) << c.width;
  }
  // Styles: the spinner span bold in "verb", the label in "verb", the detail in "dim".
  Buffer b(Rect{0, 0, 40, 1});
  // Tick 3 picks the fourth frame. Column 0 is a blank, so the spinner is at column 1, the label
  // begins at column 3 and column 13 is the first letter inside the parentheses.
  ThinkLineWidget{3, 0, t0, t0}.render(b.area(), b);
  EXPECT_EQ(b.at(1, 0).symbol, "✸");
  EXPECT_EQ(b.at(1, 0).fg, role("verb"));
  EXPECT_TRUE(tui::has(b.at(1, 0).modifier, tui::Modifier::Bold));
  EXPECT_EQ(b.at(3, 0).fg, role("verb"));
  EXPECT_FALSE(tui::has(b.at(3, 0).modifier, tui::Modifier::Bold));
  EXPECT_EQ(b.at(13, 0).fg, role("dim"));
}

// Here columns decide. The head is 25 columns and the 5s detail adds 5, so width 60 shows
// everything and width 27 only the head; at width 7 too little is left for a cut form, and the row
// is blank.
TEST(AgentStatusLine, ShortensByColumns) {
  const Instant t0{std::chrono::hours(1)};
  struct Case {
    std::uint16_t width;
    std::chrono::seconds after;
    const char* want;
  } cases[] = {
      {60, 120s, " ⠋ explore: reading files (2m)"},
      {60, 61s, " ⠋ explore: reading files (1m 1s)"},
      {60, 5s, " ⠋ explore: reading files (5s)"},
      {27, 5s, " ⠋ explore: reading files"},
      {10, 5s, " ⠋ ex…"},  // R = 6: the first 5 columns of H and "…"
      {7, 5s, ""},         // R = 3
  };
  for (const Case& c : cases) {
    Buffer b(Rect{0, 0, c.width, 1});
    AgentStatusLineWidget{"explore", "reading files", t0, 0, t0 + c.after}.render(b.area(), b);
    EXPECT_EQ(row_text(b), c.want) << c.width;
  }
  Buffer b(Rect{0, 0, 60, 1});
  // Tick 1 shows the second frame. The name starts at column 3, the activity at 12 after the colon
  // and blank, and the parenthesis opens at 26, so each check lands in a different span.
  AgentStatusLineWidget{"explore", "reading files", t0, 1, t0}.render(b.area(), b);
  EXPECT_EQ(b.at(1, 0).symbol, "⠙");
  EXPECT_EQ(b.at(3, 0).fg, role("verb"));        // the name
  EXPECT_EQ(b.at(12, 0).fg, tui::Color::Reset);  // the activity, plain
  EXPECT_EQ(b.at(26, 0).fg, role("dim"));
  EXPECT_EQ(elapsed_text(0), "0s");
  // There is no hour unit, so a full hour stays in minutes.
  EXPECT_EQ(elapsed_text(3600), "60m");
}

// A notice exactly as wide as the row stays whole; one column more and three columns go to the
// dots. The wide-character case ends one column short, since half a character cannot be drawn.
TEST(Notice, CutToTheRow) {
  struct Case {
    std::uint16_t width;
    std::string notice, want;
  } cases[] = {
      {20, std::string(40, 'n'), std::string(17, 'n') + "..."},
      {20, std::string(20, 'n'), std::string(20, 'n')},
      {20, "漢字漢字漢字漢字漢字漢字", "漢字漢字漢字漢字..."},  // 16 columns, not 17
      {2, "abc", ""},  // below 3 columns only the dots, cut at the row
  };
  for (const Case& c : cases) {
    Buffer b(Rect{0, 0, c.width, 1});
    chrome_render::render_notice::render_notice(c.notice, b.area(), b);
    // At width 2 the notice becomes three dots and the row's own limit cuts them to two, so this
    // case replaces the table's empty text.
    EXPECT_EQ(row_text(b), c.width == 2 ? ".." : c.want) << c.notice;
    EXPECT_EQ(b.at(0, 0).fg, role("notice"));
  }
}

TEST(StatusBarWidget, SegmentsStyledByKind) {
  Buffer b(Rect{0, 0, 120, 1});
  StatusBarWidget w;
  w.mode_label = "[BUILD]";
  w.queued = 1;
  w.added_dir = "/tmp/x";
  // A set count, even 0, keeps the process-wide registry out of the result.
  w.monitors = 0;
  w.usage.input_tokens = 1000;
  w.render(b.area(), b);
  EXPECT_EQ(row_text(b), "⏵⏵ [BUILD] permissions on  ⏵⏵ 1 queued  /tmp/x  [1.0k]");
  // The four columns sampled below lie in four segments: 0 in the mode, 30 on the queue count, 41
  // in the directory and 50 in the usage. Mode and usage share the dim colour, so the Dim modifier
  // is what tells them apart.
  EXPECT_EQ(b.at(0, 0).fg, role("dim"));
  EXPECT_FALSE(tui::has(b.at(0, 0).modifier, tui::Modifier::Dim));
  EXPECT_EQ(b.at(30, 0).fg, role("accent"));
  EXPECT_EQ(b.at(41, 0).fg, role("warn"));
  EXPECT_TRUE(tui::has(b.at(50, 0).modifier, tui::Modifier::Dim));
  Buffer empty(Rect{0, 0, 0, 1});
  w.render(empty.area(), empty);  // no width: nothing, and no crash
}

// At width 20 a row holds 16 characters after its 4-character prefix, but a row that is followed
// by another takes only 15. That is why 16 letters stay on one row and 17 become 15 and 2.
TEST(QueuedPreview, EntryRowsInCharacters) {
  using queued_preview::entry::entry_lines::entry_lines;
  auto texts = [](const std::vector<tui::Line>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(l.text());
    return out;
  };
  EXPECT_EQ(texts(entry_lines(std::string(16, 'a'), 20, "")),
            (std::vector<std::string>{"  ↳ " + std::string(16, 'a')}));
  EXPECT_EQ(texts(entry_lines(std::string(17, 'a'), 20, "")),
            (std::vector<std::string>{"  ↳ " + std::string(15, 'a'), "    aa"}));
  // Two rows use up 30 of the 100 letters. The third has to fit the ellipsis and the 10-character
  // suffix as well, which leaves room for five letters.
  EXPECT_EQ(texts(entry_lines(std::string(100, 'a'), 20, " (+1 more)")),
            (std::vector<std::string>{"  ↳ " + std::string(15, 'a'), "    " + std::string(15, 'a'),
                                      "    aaaaa… (+1 more)"}));
  // Characters, not bytes: sixteen two-byte letters still fit on one row.
  std::string accents;
  for (int i = 0; i < 16; ++i) accents += "é";
  EXPECT_EQ(entry_lines(accents, 20, "").size(), 1u);
  // A line break inside a message becomes a blank and does not start a row.
  EXPECT_EQ(texts(entry_lines("a\nb", 20, "")), (std::vector<std::string>{"  ↳ a b"}));
}

// Covers the grouping: the cap of three entries, the heading and closing hint, the widths that
// show nothing and the tier order.
TEST(QueuedPreview, GroupsAndWidths) {
  using queued_preview::Entry;
  using queued_preview::build::build_lines::build_lines;
  std::vector<Entry> five;
  for (const char* t : {"one", "two", "three", "four", "five"}) five.push_back({t, 2});
  auto lines = build_lines(five, 20);
  // One heading, three of the five entries and the closing hint. The heading is 25 characters at
  // width 20 and still comes back whole, as build_lines folds only the messages.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text(), "• Queued follow-up inputs");
  EXPECT_EQ(lines[3].text(), "  ↳ three (+2 more)");
  EXPECT_EQ(lines[4].text(), "    Up edit last queued message");
  // A width of 3 or less gives no rows, and neither does an empty list at a normal width, so the
  // caller reserves no space for either.
  EXPECT_EQ(queued_preview::height::height(five, 3), 0u);
  EXPECT_EQ(queued_preview::height::height(five, 0), 0u);
  EXPECT_EQ(queued_preview::height::height({}, 80), 0u);
  // The entries are given in the order 2, 0, 1 on purpose: the output must follow the tiers, not
  // the input. The closing hint appears under tier 2 alone.
  std::vector<Entry> tiers{{"f", 2}, {"s", 0}, {"r", 1}};
  lines = build_lines(tiers, 80);
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(l.text());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "• Pending steer (Enter to send now · Esc to unqueue · Up to edit)", "  ↳ s",
                     "• Rejected steer — resubmits after turn", "  ↳ r",
                     "• Queued follow-up inputs", "  ↳ f", "    Up edit last queued message"}));
  EXPECT_EQ(lines[0].spans[0].style.fg, role("queued"));
  // The key hint sets no colour of its own and only adds Dim, unlike the heading in front of it.
  EXPECT_FALSE(lines[0].spans[1].style.fg.has_value());
  EXPECT_TRUE(tui::has(lines[0].spans[1].style.add, tui::Modifier::Dim));
  EXPECT_TRUE(tui::has(lines[1].spans[0].style.add, tui::Modifier::Italic));
}

// 24 characters is the last length left whole. A longer label keeps 23, so with the ellipsis it is
// 24 characters again.
TEST(Suggestions, LabelsCutAt24Characters) {
  EXPECT_EQ(suggestions::truncate(std::string(24, 'x')), std::string(24, 'x'));
  EXPECT_EQ(suggestions::truncate(std::string(30, 'x')), std::string(23, 'x') + "…");
  Buffer b(Rect{0, 0, 60, 1});
  // Five texts go in and four come out. The first label covers columns 5 to 10, so column 11 is
  // the gap, which must keep the default colour.
  suggestions::render_labels({"fix it", "add tests", "c", "d", "e"}, b.area(), b);
  EXPECT_EQ(row_text(b), "[F1] fix it  [F2] add tests  [F3] c  [F4] d");
  EXPECT_EQ(b.at(0, 0).fg, role("accent"));
  EXPECT_EQ(b.at(5, 0).fg, role("accent"));
  EXPECT_EQ(b.at(11, 0).fg, tui::Color::Reset);
}

// Checks the built-in glyph table for its shape, then the parser and the row builder on a small
// table with irregular entries.
TEST(Banner, LogoRowsFromTheGlyphTable) {
  const auto rows = brand::logo_rows::logo_rows();
  ASSERT_EQ(rows.size(), 5u);
  for (const auto& r : rows) EXPECT_EQ(tui::display_width(r), 32u) << r;
  // Every glyph has five rows of at most six columns.
  for (const auto& [letter, art] : brand::logo_rows::parse_glyphs(kGlyphsTxt)) {
    EXPECT_EQ(art.size(), 5u) << char(letter);
    for (const auto& r : art) EXPECT_LE(tui::display_width(r), 6u);
  }
  // This table has text before the first glyph, a blank line inside one, a glyph of a single row
  // and A defined twice. The expected rows show that the later A wins, that the short B is filled
  // up with blanks and that Z, which has no entry, takes a blank cell.
  const char* table = "# c\nignored\n:A\nab\n\nc\n:B\nxx\n:A\n1\n2\n3\n4\n5\n";
  const std::string gap(6, ' ');
  std::vector<std::string> want;
  // Each letter takes two blanks and a cell of six columns, so a one-column digit is followed by
  // five blanks.
  for (std::string r : {"1", "2", "3", "4", "5"})
    want.push_back("  " + r + std::string(5, ' ') + "  " + gap + "  " +
                   (r == "1" ? "xx    " : gap));
  EXPECT_EQ(brand::logo_rows::logo_rows_of("AZB", table), want);
  // A heading without a letter files its rows under the blank character.
  EXPECT_EQ(brand::logo_rows::parse_glyphs(":\n1\n")[U' '], std::vector<std::string>{"1"});
}

// The home directory is shortened only as a whole path component: /home/u2 starts with the same
// letters as /home/u but must stay as it is.
TEST(Banner, CompactPath) {
  using banner::compact_path::compact_path;
  {
    testkit::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(compact_path("/home/u/proj"), "~/proj");
    EXPECT_EQ(compact_path("/home/u"), "~");
    EXPECT_EQ(compact_path("/home/u2/proj"), "/home/u2/proj");
    EXPECT_EQ(compact_path("/srv/x"), "/srv/x");
  }
  // The first setting ends with its block, so this one starts from the original environment. With
  // a null value there is no home to shorten, and the path comes back unchanged.
  testkit::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(compact_path("/home/u/proj"), "/home/u/proj");
}

// Draws the banner in a development and a normal setting. VESK_DEV set to 1 adds the tag and other
// logo colours; 0 counts as off although the variable is set.
TEST(Banner, TitleModelAndPalettes) {
  testkit::ScopedEnv home("HOME", "/home/u");
  Buffer b(Rect{0, 0, 60, 9});
  {
    testkit::ScopedEnv dev("VESK_DEV", "1");
    BannerWidget{"", "/home/u/p"}.render(b.area(), b);
    EXPECT_NE(row_text(b, 5).find("[DEV] · " + banner::build_id()), std::string::npos);
    // Three columns centred in 60 start at 28. The empty model name takes no row, so the path
    // moves up to row 6 and the help to row 7; with a model, row 6 holds its name and the help is
    // on row 8.
    EXPECT_EQ(row_text(b, 6).find("~/p"), 28u);  // centred, no model line
    EXPECT_NE(row_text(b, 7).find("/help"), std::string::npos);
    // The 32-column logo starts at column 14 when centred in 60, and its rows begin with two
    // blanks, so column 16 is the first that can hold part of a glyph.
    EXPECT_EQ(b.at(16, 0).fg, tui::Color::Magenta);
    EXPECT_EQ(b.at(16, 4).fg, tui::Color::Cyan);
  }
  testkit::ScopedEnv dev("VESK_DEV", "0");
  Buffer c(Rect{0, 0, 60, 9});
  BannerWidget{"org/some-model", "/home/u/p"}.render(c.area(), c);
  EXPECT_EQ(row_text(c, 5).find("[DEV]"), std::string::npos);
  EXPECT_EQ(c.at(16, 0).fg, rendering::theme::safe_color({80, 0, 0}));
  EXPECT_TRUE(tui::has(c.at(16, 0).modifier, tui::Modifier::Bold));
  EXPECT_NE(row_text(c, 6).find("some-model"), std::string::npos);
  EXPECT_NE(row_text(c, 8).find("/help for commands, /exit to quit"), std::string::npos);
}

TEST(PermissionDialog, BoxAndWrappedQuestion) {
  using W = PermissionDialogWidget;
  using Rows = std::vector<std::string>;
  // Nothing of the summary is dropped: a question wider than the box goes on in the next row.
  EXPECT_EQ(W::question_rows(std::string(43, 's'), 50),
            Rows{"Allow " + std::string(43, 's') + "?"});
  // With 48 letters the first row takes 44 of them, and the question mark stays behind the last 4.
  EXPECT_EQ(W::question_rows(std::string(48, 's'), 50),
            (Rows{"Allow " + std::string(44, 's'), std::string(4, 's') + "?"}));
  std::string wide;
  for (int i = 0; i < 49; ++i) wide += "é";
  const Rows w = W::question_rows(wide, 50);
  ASSERT_EQ(w.size(), 2u);
  // 49 letters, the 6 columns in front and the question mark make 56 characters, split as 50 and
  // 6. Counting bytes would break the row much earlier, since these letters take two each.
  EXPECT_EQ(tui::char_count(w[0]), 50u);
  EXPECT_EQ(tui::char_count(w[1]), 6u);
  EXPECT_EQ(W::question_rows("a\nb", 50), (Rows{"Allow a", "b?"}));
  // A character two columns wide moves whole to the next row.
  EXPECT_EQ(W::question_rows("日本", 9), (Rows{"Allow 日", "本?"}));
  struct Case {
    std::uint16_t w, h, box_x, box_w, box_y;
  } cases[] = {{80, 24, 14, 52, 8}, {40, 24, 2, 36, 8}, {80, 5, 14, 52, 0}};
  // The box is 52 columns wide and centred; in a frame of 40 it narrows to 36, which leaves 2 on
  // each side. In a frame of only 5 rows it starts at the top row instead of above it.
  for (const Case& c : cases) {
    Buffer b(Rect{0, 0, c.w, c.h});
    W{"bash(ls)"}.render(b.area(), b);
    EXPECT_EQ(b.at(c.box_x, c.box_y).symbol, "╭") << c.w;
    EXPECT_EQ(b.at(c.box_x + c.box_w - 1, c.box_y).symbol, "╮") << c.w;
    EXPECT_EQ(b.at(c.box_x, c.box_y).fg, tui::Color::Yellow);
    EXPECT_EQ(b.at(c.box_x - 1, c.box_y).symbol, " ");
  }
  Buffer b(Rect{0, 0, 80, 24});
  // The line break in the command starts a new question row, so the box gets taller and the hint
  // moves down to row 12.
  W{"bash(echo a\necho b)"}.render(b.area(), b);
  EXPECT_EQ(cells(b, 8, 14, 25), "╭ ! Permission Required ─");
  EXPECT_NE(row_text(b, 9).find("Allow bash(echo a"), std::string::npos);
  EXPECT_NE(row_text(b, 10).find("echo b)?"), std::string::npos);
  EXPECT_NE(row_text(b, 12).find("[y] allow  [a] always  [n/Esc] deny"), std::string::npos);
  Buffer tiny(Rect{0, 0, 3, 2});
  W{"bash(ls)"}.render(tiny.area(), tiny);  // nothing outside the frame
}

// A long command grows the box, row by row from its left edge; one taller than the frame
// scrolls inside it, with the rows shown named above the hint.
TEST(PermissionDialog, ALongCommandGrowsTheBoxAndScrollsInIt) {
  using W = PermissionDialogWidget;
  const std::string cmd(150, 'c');
  // Wrapped at 50 columns, 163 give three full rows and one of 13. The box is then 9 rows high,
  // and centring it in 24 puts its top at row 7.
  const std::string question = "Allow bash(" + cmd + ")?";  // 163 columns: 4 rows of 50
  Buffer b(Rect{0, 0, 80, 24});
  W{"bash(" + cmd + ")"}.render(b.area(), b);
  // 9 rows high, from row 7.
  EXPECT_EQ(b.at(14, 7).symbol, "╭");
  EXPECT_EQ(b.at(14, 15).symbol, "╰");
  std::string shown;
  for (std::uint16_t y = 8; y < 12; ++y) shown += cells(b, y, 15, 50);
  // Joining the four rows must give back the question letter for letter. cells drops trailing
  // blanks, which loses nothing here because the only blank is inside the first row.
  EXPECT_EQ(shown, question);
  EXPECT_EQ(cells(b, 12, 15, 50), "");
  EXPECT_NE(row_text(b, 13).find("[y] allow"), std::string::npos);
  // Everything fits, so there is nothing to scroll.
  EXPECT_EQ(W::max_scroll("bash(" + cmd + ")", b.area()), 0u);

  const std::string longer = "bash(" + std::string(598, 'd') + ")";  // 611 columns: 18 rows of 34
  const Rect small{0, 0, 40, 14};
  // 18 rows with 9 visible leave 9 as the largest offset. Offsets 0 and 9 therefore show two
  // halves that neither overlap nor leave a gap, which the joined text below relies on.
  ASSERT_EQ(W::max_scroll(longer, small), 9u);  // a box of 14 rows has 9 for the question
  std::string top, bottom;
  Buffer s1(small);
  W{longer, 0}.render(s1.area(), s1);
  for (std::uint16_t y = 1; y < 10; ++y) top += cells(s1, y, 3, 34);
  EXPECT_NE(row_text(s1, 10).find("↑↓ scroll · rows 1–9 of 18"), std::string::npos);
  Buffer s2(small);
  W{longer, 9}.render(s2.area(), s2);
  for (std::uint16_t y = 1; y < 10; ++y) bottom += cells(s2, y, 3, 34);
  EXPECT_NE(row_text(s2, 10).find("rows 10–18 of 18"), std::string::npos);
  EXPECT_EQ(top + bottom, "Allow " + longer + "?");
  // An offset beyond the end shows the last rows, as the drawing clamps it.
  Buffer s3(small);
  W{longer, 1000}.render(s3.area(), s3);
  EXPECT_EQ(s3.text_rows(), s2.text_rows());
}

// In these cases the window starts half the list height above the selection, but not before 0:
// with a height of 8, selection 29 starts at 25, 5 at 1 and 4 at 0.
TEST(RewindModal, ListWindow) {
  EXPECT_EQ(RewindModalWidget::first_shown(30, 8, 29), 25u);
  EXPECT_EQ(RewindModalWidget::first_shown(3, 8, 2), 0u);
  EXPECT_EQ(RewindModalWidget::first_shown(30, 8, 3), 0u);
  EXPECT_EQ(RewindModalWidget::first_shown(30, 8, 4), 0u);
  EXPECT_EQ(RewindModalWidget::first_shown(30, 8, 5), 1u);
  Buffer b(Rect{0, 0, 80, 24});
  RewindModalWidget{{"first", "second", "third"}, 2}.render(b.area(), b);
  // 7 rows high: the list's 2 rows... 3 entries and one empty row, then the hints.
  EXPECT_EQ(b.at(8, 8).symbol, "╭");
  EXPECT_EQ(b.at(8, 14).symbol, "╰");
  // The text area starts at column 9, one inside the border. The selected entry has a marker in
  // the first two columns, so column 11 on row 11 is its first letter.
  EXPECT_EQ(cells(b, 9, 9, 62), "  first");
  EXPECT_EQ(b.at(11, 11).fg, tui::Color::Cyan);
  EXPECT_EQ(cells(b, 11, 9, 62), "> third");
  EXPECT_EQ(cells(b, 12, 9, 62), "");
  EXPECT_NE(row_text(b, 13).find("↑↓ navigate  Enter restore  Esc cancel"), std::string::npos);
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("p" + std::to_string(i));
  Buffer m(Rect{0, 0, 80, 14});  // box 10 rows: a list of 7
  RewindModalWidget{many, 29}.render(m.area(), m);
  // The 10-row box in a frame of 14 starts at row 2, and its first list row is 3. Half of the list
  // height 7 is 3, so selection 29 starts the list at p26.
  EXPECT_NE(row_text(m, 3).find("  p26"), std::string::npos);
}

}  // namespace
}  // namespace vesk::repl::widgets

#include "vesk/repl/widgets/chrome.h"
#include "vesk/repl/widgets/docks.h"

namespace vesk::repl::widgets {
namespace {

std::vector<std::string> texts(const std::vector<tui::Line>& ls) {
  std::vector<std::string> out;
  for (const auto& l : ls) out.push_back(l.text());
  return out;
}

// The heading counts all seven items, two of them done and one active, while only the first three
// are listed below it.
TEST(Docks, LinesInOrder) {
  using docks::TodoItem;
  using docks::TodoStatus;
  std::vector<TodoItem> todos{{"a", TodoStatus::Completed},  {"b", TodoStatus::Pending},
                              {"c", TodoStatus::InProgress}, {"d", TodoStatus::Completed},
                              {"e", TodoStatus::Pending},    {"f", TodoStatus::Pending},
                              {"g", TodoStatus::Pending}};
  EXPECT_EQ(
      texts(docks::todo::lines_for(todos)),
      (std::vector<std::string>{"▌ todo  2/7 done  1 active", "  [x] a", "  [ ] b", "  [~] c"}));
  EXPECT_EQ(docks::todo::lines_for(todos)[0].spans[0].style.fg, role("accent"));
  EXPECT_EQ(docks::todo::lines_for(todos)[1].spans[0].style.fg, role("dim"));
  docks::DocksInput in;
  // All sections are switched on but have no content yet, which shows which of them disappear when
  // empty.
  in.visible = 0b1111;
  EXPECT_EQ(texts(docks::build_lines::build_lines(in)),
            (std::vector<std::string>{"▌ revert  /rewind N"}));  // revert shows even when closed
  in.question = "which file?";
  in.permission = "bash(ls)";
  in.rewind =
      std::vector<docks::RewindEntryView>{{"one", 0}, {"two", 1}, {"three", 2}, {"four", 3}};
  // The rewind entries come newest first and stop after three, so the oldest of the four is
  // missing. The number shown is the one stored with the entry, not its place in the list.
  EXPECT_EQ(texts(docks::build_lines::build_lines(in)),
            (std::vector<std::string>{"▌ question", "  which file?", "▌ permission  1 pending",
                                      "  bash(ls)", "▌ revert  /rewind N", "  #3 four",
                                      "  #2 three", "  #1 two"}));
  // A single bit leaves one section of a heading and its text; with no bit set even the revert
  // line goes.
  in.visible = 0b0010;
  EXPECT_EQ(docks::height::height(in), 2u);
  in.visible = 0;
  EXPECT_EQ(docks::height::height(in), 0u);
}

// Each case clears one more of the leading conditions while the later ones still hold, so the
// result proves the order in which they are checked. The oddly spelled plan label shows that case
// does not matter.
TEST(Suggestions, SuppressionOrder) {
  using suggestions::SuppressInput;
  using suggestions::suppress_reason::suppress_reason;
  struct Case {
    SuppressInput in;
    std::optional<std::string> want;
  } cases[] = {
      {{true, true, true, true, "[PLAN]", true}, "streaming"},
      {{false, true, true, true, "[PLAN]", true}, "pending_permission"},
      {{false, false, true, true, "[PLAN]", true}, "needs_input"},
      {{false, false, false, true, "[PLAN]", true}, "typing"},
      {{false, false, false, false, "[PlAn]", true}, "plan_mode"},
      {{false, false, false, false, "[BUILD]", true}, "modal"},
      {{false, false, false, false, "[BUILD]", false}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(suppress_reason(c.in), c.want);
  std::optional<std::vector<std::string>> list;
  // A list that is not there and a list that is empty both hide the row; the first entry makes it
  // one row high.
  EXPECT_FALSE(suggestions::should_show({}, list));
  list.emplace();
  EXPECT_EQ(suggestions::height({}, list), 0);
  list->push_back("go on");
  EXPECT_EQ(suggestions::height({}, list), 1);
}

// Draws the whole chrome twice with the same widget: narrow with a queued message, then wider with
// a notice and a suggestion. The widget holds only pointers to the text area and the suggestion
// list, so both must outlive the render calls.
TEST(Chrome, RowsAndComposerWrap) {
  tui::TextArea text(std::vector<std::string>{std::string(21, 'a')});
  text.set_cursor(0, 3);
  Buffer b(Rect{0, 0, 12, 7});
  ChromeWidget c;
  c.composer = &text;
  c.mode_label = "[BUILD]";
  c.monitors = 0;
  c.queued = 1;
  c.render(b.area(), b);
  // 21 columns at a text width of 10: three composer rows between the separators.
  EXPECT_EQ(row_text(b, 0), "────────────");
  EXPECT_EQ(row_text(b, 1), "❯ aaaaaaaaaa");
  EXPECT_EQ(row_text(b, 2), "  aaaaaaaaaa");
  EXPECT_EQ(row_text(b, 3), "  a");
  EXPECT_EQ(row_text(b, 4), "────────────");
  // The status bar is cut at the frame's 12 columns, in the middle of a word.
  EXPECT_EQ(row_text(b, 5), "⏵⏵ [BUILD] p");
  EXPECT_EQ(b.at(0, 0).fg, tui::Color::DarkGray);
  // One queued message: the glyph and the text take the "queued" colour.
  EXPECT_EQ(b.at(0, 1).fg, role("queued"));
  EXPECT_EQ(b.at(2, 1).fg, role("queued"));
  EXPECT_EQ(b.at(2, 1).modifier, tui::Modifier::None);  // no cursor styling
  c.queued = 0;
  c.idle_prompt = true;
  std::vector<std::string> sug{"next"};
  c.suggestions = &sug;
  c.notice = "(reverse-i-search)`x':";
  // At 30 columns the 21 letters fit on one row, so the composer is a single row here, below the
  // notice and the suggestions.
  Buffer d(Rect{0, 0, 30, 8});
  c.render(d.area(), d);
  EXPECT_EQ(row_text(d, 1), "(reverse-i-search)`x':");
  EXPECT_EQ(row_text(d, 2), "[F1] next");
  EXPECT_EQ(row_text(d, 3), "▎ aaaaaaaaaaaaaaaaaaaaa");
  // With nothing queued and idle_prompt set, the glyph in front of the text changes and takes the
  // prompt colour.
  EXPECT_EQ(d.at(0, 3).fg, role("prompt"));
}

}  // namespace
}  // namespace vesk::repl::widgets
