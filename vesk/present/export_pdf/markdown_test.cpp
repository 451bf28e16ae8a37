/*
 * Table-driven checks of emit and spans. Each row lays its text out on a fresh Layout, then
 * compares two results: the runs read back from the content stream through placed, and the
 * distance y has dropped from kTop. The expected strings therefore hold font, size and text as
 * escaped into the stream, not the markdown source.
 */
#include "vesk/present/export_pdf/markdown.h"

#include <gtest/gtest.h>

#include "vesk/present/export_pdf/placed_lines_testutil.h"

namespace vesk::present::export_pdf {
namespace {

using testutil::placed;

TEST(PdfMarkdown, LinesBecomeParagraphsOfTheSubset) {
  const struct {
    const char* name;
    std::string_view text;
    std::vector<std::string> lines;
    float used;  // how far y moved
  } cases[] = {
      {"bold, plain and code spans",
       "**bold** and `code`",
       {"F2 9.5 bold | F1 9.5  and  | F3 9.0 code"},
       12.825f},
      {"headings by level; an indented one is plain",
       "# One\n## Two\n### Three\n  ### Four\n#### Five\n#Six",
       {"F2 15.0 One", "F2 12.5 Two", "F2 11.0 Three", "F1 9.5   ### Four", "F1 9.5 #### Five",
        "F1 9.5 #Six"},
       3 * 5.5f + 20.25f + 16.875f + 14.85f + 3 * 12.825f},
      {"heading text keeps its markup", "## a **b**", {"F2 12.5 a **b**"}, 5.5f + 16.875f},
      {"list items with either marker; a hyphen glued to a word is plain",
       "- one\n  * **two**\n-three",
       {"F1 9.5   - one", "F1 9.5   -  | F2 9.5 two", "F1 9.5 -three"},
       3 * 12.825f},
      {"fenced code keeps indentation and is not markdown",
       "```rust\n  # not a heading\n**x**\n```\nafter",
       {"F3 8.5   # not a heading", "F3 8.5 **x**", "F1 9.5 after"},
       2 + 12 + 12 + 2 + 12.825f},
      {"an unclosed fence leaves the rest as code", "```\ncode\n", {"F3 8.5 code"}, 2 + 12},
      {"blank lines are gaps; trailing white space goes",
       "a\n\n   \nb   ",
       {"F1 9.5 a", "F1 9.5 b"},
       12.825f + 4 + 4 + 12.825f},
      {"stars inside code and unclosed markers",
       "`**x**` **open",
       {"F3 9.0 **x** | F1 9.5   | F2 9.5 open"},
       12.825f},
      {"tables and links are printed as written",
       "| a | b |\n[x](y) _z_ *w*",
       {"F1 9.5 | a | b |", "F1 9.5 [x]\\(y\\) _z_ *w*"},
       2 * 12.825f},
  };
  for (const auto& c : cases) {
    Layout l;
    emit(l, c.text, {0.1f, 0.1f, 0.1f});
    EXPECT_EQ(placed(l), c.lines) << c.name;
    EXPECT_NEAR(kTop - l.y, c.used, 1e-3) << c.name;
  }
}

TEST(PdfMarkdown, SpansTakeTheGivenColourAndSize) {
  // Code is set half a point below the size passed in: 12 gives 11.5 here, and 9.5 gives the 9.0
  // seen in the table.
  const auto s = spans("a **b** `c`", 12, {0.2f, 0.3f, 0.4f});
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].text, "a ");
  EXPECT_EQ(s[1].font, kBold);
  EXPECT_EQ(s[2].text, " ");
  EXPECT_EQ(s[3].font, kMono);
  EXPECT_FLOAT_EQ(s[3].size, 11.5f);
  for (const Span& sp : s) EXPECT_EQ(sp.colour, (Colour{0.2f, 0.3f, 0.4f}));
  EXPECT_TRUE(spans("", 9.5f, {0, 0, 0}).empty());
  // An opening and a closing marker with nothing between them leave no empty span behind.
  EXPECT_TRUE(spans("****", 9.5f, {0, 0, 0}).empty());
}

}  // namespace
}  // namespace vesk::present::export_pdf
