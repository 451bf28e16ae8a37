// Input classification.
#include "vesk/input/input.h"

#include <algorithm>
#include <cctype>

namespace vesk::input {
namespace {

// Unicode white space as UTF-8 sequences, so trimming agrees with the name split below.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the character at `i`; `len` gets its byte length (1 for an invalid byte).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb >> 6) != 2) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    if (!is_space(decode_at(s, i, len))) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = 0;  // one past the last non-space character
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (!is_space(decode_at(s, i, len))) end = i + len;
    i += len;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

namespace slash {

std::optional<std::pair<std::string, std::string>> parse(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty() || t.front() != '/') return std::nullopt;
  const std::string_view rest = t.substr(1);
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t len = 0;
    if (is_space(decode_at(rest, i, len))) break;
    i += len;
  }
  return std::pair{std::string(rest.substr(0, i)), std::string(trim(rest.substr(i)))};
}

SlashCommand classify(std::string_view name) {
  const std::string n = lower(name);
  if (n == "?" || n == "h" || n == "help") return Help{};
  if (n == "cls" || n == "clear") return Clear{};
  if (n == "exit" || n == "quit") return Exit{};
  return Named{n};
}

}  // namespace slash

namespace bash {

bool is_bash_command(std::string_view line) {
  const std::string_view t = trim_start(line);
  return !t.empty() && t.front() == '!';
}

std::optional<std::string> strip_bang(std::string_view line) {
  if (!is_bash_command(line)) return std::nullopt;
  return std::string(trim(trim_start(line).substr(1)));
}

nlohmann::json bash_tool_call(std::string_view command) {
  return {{"name", "bash"}, {"input", {{"command", std::string(command)}}}};
}

}  // namespace bash

namespace text {

bool is_image_path(std::string_view t) {
  const std::string_view s = trim(t);
  const std::size_t dot = s.rfind('.');
  const std::string ext = lower(dot == std::string_view::npos ? s : s.substr(dot + 1));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

std::string text_prompt(std::string_view t) { return std::string(t); }

}  // namespace text

namespace pipeline {

std::optional<InputKind> classify(std::string_view line) {
  const std::string_view t = trim(line);
  if (t.empty()) return std::nullopt;
  if (auto s = slash::parse(t)) return Slash{std::move(s->first), std::move(s->second)};
  if (t.front() == '!') return Bang{bash::strip_bang(t).value_or("")};
  return PlainText{std::string(t)};
}

}  // namespace pipeline

}  // namespace vesk::input
