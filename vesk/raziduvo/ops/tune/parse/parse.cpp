// Trainer line classification.
#include "vesk/raziduvo/ops/tune/parse/parse.h"

#include <cstdlib>
#include <string>

namespace vesk::raziduvo::ops::tune::parse {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The standard float grammar: optional sign, then digits with an optional fraction and
// exponent, or "inf", "infinity", "nan" in any case. The whole piece must be consumed.
std::optional<float> parse_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (ascii_iequal(body, "inf") || ascii_iequal(body, "infinity") || ascii_iequal(body, "nan")) {
    const bool neg = s.front() == '-';
    if (ascii_iequal(body, "nan")) return neg ? -__builtin_nanf("") : __builtin_nanf("");
    return neg ? -__builtin_inff() : __builtin_inff();
  }
  // Digits, at most one dot, at least one digit, then an optional exponent with digits.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  const std::string text(s);
  const float v = std::strtof(text.c_str(), nullptr);
  // Overflow gives infinity and underflow zero, as the decimal grammar's nearest value.
  return v;
}

}  // namespace

namespace fields {

std::optional<float> float_after(std::string_view text, std::string_view label) {
  const std::size_t at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + label.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  const std::size_t cut = rest.find_first_of(" ,");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  return parse_f32(rest);
}

ReportFields train_report(std::string_view text) {
  return {float_after(text, "Learning Rate"), float_after(text, "Tokens/sec"),
          float_after(text, "Peak mem")};
}

}  // namespace fields

std::optional<float> loss_after(std::string_view text, std::string_view label) {
  return fields::float_after(text, label);
}

TrainerLine classify(std::string_view line) {
  if (line.size() < 5 || line.substr(0, 5) != "Iter ") return Other{};
  const std::string_view rest = line.substr(5);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return Other{};
  const auto iter = parse_u32(trim(rest.substr(0, colon)));
  if (!iter) return Other{};
  const std::string_view tail = rest.substr(colon + 1);
  if (tail.find("Saved adapter weights") != std::string_view::npos) return Saved{*iter};
  if (auto v = fields::float_after(tail, "Val loss")) return ValLoss{*iter, *v};
  if (auto t = fields::float_after(tail, "Train loss")) {
    const auto f = fields::train_report(tail);
    return Report{*iter, *t, f.learning_rate, f.tokens_per_sec, f.peak_mem};
  }
  return Other{};
}

}  // namespace vesk::raziduvo::ops::tune::parse
