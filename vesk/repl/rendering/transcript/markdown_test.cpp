// The terminal markdown subset, line by line.
#include "vesk/repl/rendering/transcript/markdown.h"

#include <gtest/gtest.h>

namespace vesk::repl::markdown {
namespace {

using tui::Color;
using tui::Modifier;
using tui::Style;

// A span as "text" plus a short style tag: c cyan, g green, d dark gray; B bold, D dim.
std::string tag(const tui::Span& s) {
  // The colour letter comes before the modifier letters, so a heading span reads "[cB]" and an
  // unstyled one "[]".
  std::string t;
  if (s.style.fg == Color::Cyan) t += "c";
  if (s.style.fg == Color::Green) t += "g";
  if (s.style.fg == Color::DarkGray) t += "d";
  if (tui::has(s.style.add, Modifier::Bold)) t += "B";
  if (tui::has(s.style.add, Modifier::Dim)) t += "D";
  return "[" + t + "]" + s.content;
}

std::string dump(const tui::Line& l) {
  std::string out;
  for (const auto& s : l.spans) out += tag(s);
  return out;
}

// The table calls block_line directly, so no fence state is involved. It pins the edge cases too:
// an unclosed backtick makes the rest of the line code, an empty code span is kept, and a lone
// "**" still gives one empty span.
TEST(Markdown, LinesOfTheSubset) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"# Title", "[cB]Title"},
      {"## Sub ##  ", "[cB]Sub ##  "},
      {"### Third", "[cB]Third"},
      {"#### Four", "[]#### Four"},
      {"#tag", "[]#tag"},
      {"# ", "[cB]"},
      {"   ## indented", "[cB]indented"},
      {"  - item `code` and **bold**", "[c]• []item [g]code[] and [B]bold"},
      {"* star", "[c]• []star"},
      {"+ plus", "[]+ plus"},
      {"1. numbered", "[]1. numbered"},
      {"a**b**c**d", "[]a[B]b[]c[B]d"},
      {"`lead` word", "[g]lead[] word"},
      {"x``y", "[]x[g][]y"},
      {"open `code **not bold", "[]open [g]code **not bold"},
      {"**", "[]"},
      {"", "[]"},
      {"  keep leading", "[]  keep leading"},
      {"> quote _em_ [link](x)", "[]> quote _em_ [link](x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(block_line(c.line)), c.want) << c.line;
}

TEST(Markdown, FencesFlipACodeBlock) {
  // The indented fence opens a block, so the heading and bold marks inside stay verbatim until the
  // second fence. The third fence is never closed, which leaves "open" as code, and the final
  // newline adds no ninth line.
  const auto lines = render("text\n  ```cpp\n# not a heading\n**x**\n```\nafter\n```\nopen\n");
  std::vector<std::string> got;
  for (const auto& l : lines) got.push_back(dump(l));
  EXPECT_EQ(got,
            (std::vector<std::string>{"[]text", "[dD]  ```cpp", "[g]# not a heading", "[g]**x**",
                                      "[dD]```", "[]after", "[dD]```", "[g]open"}));
  EXPECT_TRUE(render("").empty());
  EXPECT_EQ(render("a\r\nb\n").size(), 2u);
  EXPECT_EQ(render("a\r\nb\n")[0].text(), "a");
}

TEST(Markdown, ResumingWithTheFenceFlagEqualsOnePass) {
  const std::vector<std::string> src{"a", "```", "code", "```", "# h", "```", "more"};
  bool whole_flag = false;
  const auto whole = render_lines(std::span(src), whole_flag);
  // Running the cut up to and including src.size() covers an empty head and an empty tail. With a
  // cut of 2 the head ends right after the opening fence, so "code" comes out right only if the
  // flag carries over.
  for (std::size_t cut = 0; cut <= src.size(); ++cut) {
    bool flag = false;
    auto head = render_lines(std::span(src).first(cut), flag);
    auto tail = render_lines(std::span(src).subspan(cut), flag);
    head.insert(head.end(), tail.begin(), tail.end());
    ASSERT_EQ(head.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(dump(head[i]), dump(whole[i]));
    // Three fences leave the block open, so both flags must end up true.
    EXPECT_EQ(flag, whole_flag);
  }
}

}  // namespace
}  // namespace vesk::repl::markdown
