// Recogniser and calculator of the arithmetic shortcut.
#include "win-tarvo-server/api/arithmetic.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

namespace quon {
namespace {

// Answers a message that consists of one two-operand expression, and separately tells whether a
// text merely resembles arithmetic. arithmetic_answer strips optional lead words, scans the rest
// with a single index, and converts and computes only once the whole text has been consumed. Input
// it cannot handle gives no answer rather than a partial one. looks_like_arithmetic is an
// independent byte test, so "1+2+3" passes it and still gets no answer.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Removes `word` (ASCII, lower case) from the front of `s` when it is there in any letter
// case and followed by white space or the end.
bool eat_word(std::string_view& s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (lower(s[i]) != word[i]) return false;
  // Keeps "computer" from losing its "compute"; on failure s is left unchanged.
  if (s.size() > word.size() && !is_space(s[word.size()])) return false;
  s.remove_prefix(word.size());
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return true;
}

std::optional<int64_t> to_i64(std::string_view digits) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

bool looks_like_arithmetic(std::string_view text) {
  if (text.empty()) return false;
  bool digit = false, op = false, letter = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') digit = true;
    if (c == '+' || c == '-' || c == '*' || c == '/' || c == '=' || c == 'x' || c == 'X') op = true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
  }
  // An "x" sets both op and letter, so "3x4" needs "what" to pass. That search is case-sensitive:
  // "What is 2+2" fails.
  return text.size() <= 79 && digit && op &&
         (!letter || text.find("what") != std::string_view::npos);
}

std::optional<std::string> arithmetic_answer(std::string_view text) {
  std::string_view s = text;
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  eat_word(s, "please");
  if (!eat_word(s, "what's") && !eat_word(s, "calculate") && !eat_word(s, "compute")) {
    // Works on a copy so that "what" is dropped only together with a following "is".
    std::string_view probe = s;
    if (eat_word(probe, "what") && eat_word(probe, "is")) s = probe;
  }

  // operand, operator, operand; then an optional "=" and one closing "?", "." or "!".
  size_t i = 0;
  const auto skip_ws = [&] {
    while (i < s.size() && is_space(s[i])) ++i;
  };
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return s.substr(from, i - from);
  };
  skip_ws();
  const std::string_view left = digits();
  skip_ws();
  // Refuses a signed operand such as "-3+5", whose first byte is no digit, and keeps the operator
  // read below in range.
  if (left.empty() || i >= s.size()) return std::nullopt;
  const char op = s[i++];
  if (op != '+' && op != '-' && op != '*' && op != '/' && op != 'x' && op != 'X')
    return std::nullopt;
  skip_ws();
  const std::string_view right = digits();
  if (right.empty()) return std::nullopt;
  skip_ws();
  if (i < s.size() && s[i] == '=') {
    ++i;
    skip_ws();
  }
  if (i < s.size() && (s[i] == '?' || s[i] == '.' || s[i] == '!')) ++i;
  skip_ws();
  // Leftover text means more than one expression: "2024-05-06" stops after 2024-05 with "-06"
  // unread.
  if (i != s.size()) return std::nullopt;
  const auto a = to_i64(left), b = to_i64(right);
  if (!a || !b) return std::nullopt;

  int64_t r = 0;
  switch (op) {
    case 'x':
    case 'X':
      // Refuses "0x10" and also "0 x 5", while "10x0" still gives 0.
      if (left == "0") return std::nullopt;  // a hexadecimal literal, not a product
      [[fallthrough]];
    case '*':
      if (__builtin_mul_overflow(*a, *b, &r)) return std::nullopt;
      break;
    case '+':
      if (__builtin_add_overflow(*a, *b, &r)) return std::nullopt;
      break;
    case '-':
      if (__builtin_sub_overflow(*a, *b, &r)) return std::nullopt;
      break;
    case '/': {
      // Must precede the remainder test, which would divide by zero.
      if (*b == 0) return std::nullopt;
      // Exact quotients stay integers and keep all digits; "%.6g" would turn 1000000/1 into
      // "1e+06".
      if (*a % *b == 0) {
        r = *a / *b;
        break;
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.6g", static_cast<double>(*a) / static_cast<double>(*b));
      std::string out(buf);
      // The decimal separator of snprintf follows the C locale, so a comma is turned back into a
      // point.
      for (char& c : out)
        if (c == ',') c = '.';
      return out;
    }
    default:
      return std::nullopt;
  }
  return std::to_string(r);
}

}  // namespace quon
