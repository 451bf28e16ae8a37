// Tests of the arithmetic shortcut's recogniser and calculator.
#include "win-tarvo-server/api/arithmetic.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

TEST(Arithmetic, LooksLikeArithmetic) {
  const std::pair<std::string, bool> cases[] = {
      {"12*7", true},
      {"12 / 4 =", true},
      {"what is 3x4", true},
      {"3x4", false},  // the x is a letter and "what" is missing
      {"What is 2+2", false},
      {"", false},
      {"hello", false},
      {"2", false},
      {"Please compute 12*12 for me", false},
      {std::string(76, ' ') + "1+12", false},  // 80 bytes: over the limit
      {std::string(75, ' ') + "1+12", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(looks_like_arithmetic(text), want) << text;
}

TEST(Arithmetic, Answers) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"2+2", "4"},
      {"12 x 3", "36"},
      {"7-10", "-3"},
      {"10/4", "2.5"},
      {"1/3", "0.333333"},
      {"9/3", "3"},
      {"5/0", std::nullopt},
      {"0x1F", std::nullopt},
      {"0x10", std::nullopt},
      {"10x0", "0"},
      {"  12 / 4 = ", "3"},
      {"what is 3x4", "12"},
      {"What is 2+2?", "4"},
      {"what's 6*7?", "42"},
      {"Please calculate 100-1.", "99"},
      {"12345678901234567890+1", std::nullopt},  // operand does not fit 64 bits
      {"9223372036854775807+1", std::nullopt},   // nor the sum
      {"9223372036854775807*2", std::nullopt},
      {"1000000/3", "333333"},
      {"10/3", "3.33333"},
      {"7/1000000", "7e-06"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(arithmetic_answer(text), want) << text;
}

// Only a message that is one expression is answered; text that merely holds digits around an
// operator, or an expression the two-operand calculator would get wrong, goes to the model.
TEST(Arithmetic, NoAnswerForTextThatIsNotOneExpression) {
  const std::string cases[] = {
      "call 555-1234",
      "my number is 555-1234 ok",
      "meet on 2024-05-06",
      "upgrade from 1.2-1.4",
      "pages 10-20 please",
      "Please compute 12*12 for me",
      "2.5*2",  // the decimal operand would be cut to 5*2
      "-3+5",   // the sign would be dropped
      "7-2*3",  // only the first operation would count
      "2+2 and then some",
      "",
  };
  for (const auto& text : cases) EXPECT_EQ(arithmetic_answer(text), std::nullopt) << text;
}

}  // namespace
}  // namespace quon
