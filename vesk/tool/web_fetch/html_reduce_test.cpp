// The HTML scanner's edge cases.
#include "vesk/tool/web_fetch/html_reduce.h"

#include <gtest/gtest.h>

namespace vesk::tool::web_fetch::html_reduce {
namespace {

// References are decoded one kind at a time after the tags are gone. In the escaped less-than row
// the ampersands are decoded first, which leaves &lt; and &gt; for the next passes, and the
// resulting <b> stays because the scan for tags is over. In the row with line feeds across tags,
// the spaces left by the tags join the two line feeds in one run, which becomes a single line
// feed.
TEST(HtmlToText, EdgeCases) {
  struct Case {
    const char* name;
    std::string html;
    std::string text;
  } cases[] = {
      {"two paragraphs on one line", "<p>one</p><p>two</p>", "one two"},
      {"skipped script leaves no space", "a<script>var x = '<b>';</script>b", "ab"},
      {"script in capitals, end tag mixed case with a blank", "x<SCRIPT>y</ScRiPt >z", "xz"},
      {"style skipped", "<style type=\"t\">p{}</style>kept", "kept"},
      {"unclosed script runs to the end", "keep<script>if (a < b) {", "keep"},
      {"scripts is an ordinary tag", "<scripts>in</scripts>", "in"},
      {"script followed by slash", "a<script/>b</script>c", "ac"},
      {"script at the very end", "a<script", "a"},
      {"unclosed < ends the scan", "word <not closed and more", "word"},
      {"escaped less-than", "&amp;lt;b&amp;gt;", "<b>"},
      {"nbsp between words", "a&nbsp;b", "a b"},
      {"six references in order", "&quot;&#39;&lt;&gt;&amp;", "\"'<>&"},
      {"other references stay", "&apos; &#x41; &copy;", "&apos; &#x41; &copy;"},
      {"blank line keeps one line feed", "para one\n\npara two", "para one\npara two"},
      {"single line break is a space", "line one\nline two", "line one line two"},
      {"carriage returns do not count", "a\r\r\nb", "a b"},
      {"unicode white space collapses", "a\u00a0\u2003\u3000b\u2028\u2029c", "a b c"},
      {"line feeds across tags", "<p>a</p>\n\n<p>b</p>", "a\nb"},
      {"comment ends at its first >", "a<!-- x > y -->b", "a y -->b"},
      {"empty input", "", ""},
      {"only tags and white space", " <br>\n\t<hr/> ", ""},
      {"non-ASCII kept", "<b>caf\u00e9</b> \u00fcber", "caf\u00e9 \u00fcber"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.name;
}

TEST(HtmlToText, RawElementAndHelpers) {
  using raw_element::skip_raw_element;
  // The start tag takes 8 characters, the content 1 and the end tag 9, so the position after the
  // element is 18.
  EXPECT_EQ(skip_raw_element("<script>x</script>tail", 0, "script"), 18u);
  EXPECT_EQ(skip_raw_element("ab<Style>x</STYLE>", 2, "style"), 18u);
  // The x right after the name makes this a different element.
  EXPECT_EQ(skip_raw_element("<scriptx>", 0, "script"), std::nullopt);
  // Too short to hold "<" and the whole name, so it is turned down before any letter is compared.
  EXPECT_EQ(skip_raw_element("<scr", 0, "script"), std::nullopt);
  // Without an end tag the element reaches to the end of the text, 13 here.
  EXPECT_EQ(skip_raw_element("<script>never", 0, "script"), 13u);
  // An end tag that lacks its ">" has the same effect, hence 16.
  EXPECT_EQ(skip_raw_element("<script></script", 0, "script"), 16u);
  std::string out;
  text::push_space(out);
  EXPECT_EQ(out, "");
  out = "a";
  text::push_space(out);
  text::push_space(out);
  EXPECT_EQ(out, "a ");
  // The outer runs go even though each holds two line feeds.
  EXPECT_EQ(text::collapse_ws("  \n\n lead and trail \n\n "), "lead and trail");
}

}  // namespace
}  // namespace vesk::tool::web_fetch::html_reduce
