// The unsigned-decimal reader and the trim used on program output.
#include "vesk/util/plain_text.h"

#include <gtest/gtest.h>

namespace vesk::util {
namespace {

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
  EXPECT_EQ(trim_space(" \t a b \n"), "a b");
  EXPECT_EQ(trim_space(" \n"), "");
}

}  // namespace
}  // namespace vesk::util
