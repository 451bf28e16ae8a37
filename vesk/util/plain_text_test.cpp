// The unsigned-decimal reader, line splitting, the trim used on program output, the shared
// escaper and the TOML and message quoters.
#include "vesk/util/plain_text.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>
#include <vector>

namespace vesk::util {
namespace {

// The two 20-digit rows sit on either side of the 64-bit limit. The refused short ones show that
// one '+' is allowed, but neither a sign without digits nor white space.
TEST(PlainText, UnsignedDecimalTable) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1.5", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_unsigned_decimal(text), want) << text;
  // White space between words survives the trim, and text made of nothing else comes back empty.
  EXPECT_EQ(trim_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_space(" \n"), "");
}

// A '\r' is dropped only directly before a '\n', so the unterminated "b\r" and the '\r' inside
// "a\rb" keep theirs. An empty line counts when a '\n' ends it, as the "\n" row shows.
TEST(PlainText, SplitLinesTable) {
  const std::pair<std::string_view, std::vector<std::string_view>> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\r", {"a", "", "b\r"}},
      {"\n", {""}},
      {"a\rb\n", {"a\rb"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_lines(text), want) << text;
}

// The tab is left out of the table on purpose of the case: it must reach the callback and come out
// as "<9>", while '\n' and the zero byte use their letters.
TEST(PlainText, AppendEscapedUsesTheCallersTables) {
  static constexpr NamedEscape kNamed[] = {{'\n', 'n'}, {'\0', '0'}};
  auto mark = [](std::string& o, unsigned char c) { o += "<" + std::to_string(c) + ">"; };
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "plain"},
      {"q\"b\\", "q\\\"b\\\\"},
      {std::string_view("\n\0\t\x7f", 4), "\\n\\0<9><127>"},
      {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const auto& [text, want] : cases) {
    // Starting from a non-empty string shows that the function appends and leaves what was there.
    std::string out = "[";
    append_escaped(out, text, kNamed, mark);
    EXPECT_EQ(out, "[" + std::string(want)) << text;
  }
  EXPECT_EQ(debug_quoted(std::string_view("\0\x1b\r", 3)), "\"\\0\\u{1b}\\r\"");
}

// Each row is checked twice, against the exact spelling and by parsing it back, so an escape that
// looks right but means another character fails too.
TEST(PlainText, TomlBasicEscapesAndReadsBack) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\u0000\u0001\u001F\u007F")"},
      {"caf\u00e9 \u2014 \U0001F600", "\"caf\u00e9 \u2014 \U0001F600\""},
  };
  for (const auto& [text, want] : cases) {
    const std::string quoted = toml_basic(text);
    EXPECT_EQ(quoted, want) << debug_quoted(text);
    // What a TOML reader makes of it is the text itself.
    toml::table doc;
    ASSERT_NO_THROW(doc = toml::parse("v = " + quoted)) << quoted;
    EXPECT_EQ(doc["v"].value<std::string>(), std::string(text)) << quoted;
  }
  // Bytes that are not UTF-8 are copied as they are; the checking is the caller's.
  EXPECT_EQ(toml_basic("\xff"), "\"\xff\"");
}

}  // namespace
}  // namespace vesk::util
