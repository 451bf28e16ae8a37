/*
 * Reads decimals, cuts text into lines or trims it, and writes it back out quoted. Splitting and
 * trimming return views into the caller's text, so that text must outlive the result. Both quoting
 * functions add the outer quotes themselves and leave the bytes between to append_escaped, giving
 * it a table of letter escapes and a callback for the remaining control characters.
 */
#include "vesk/util/plain_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vesk::util {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit 5 gives a limit of the same value and passes, while 6
    // lowers the limit by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string_view trim_space(std::string_view t) {
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  return t;
}

void append_escaped(std::string& out, std::string_view text, std::span<const NamedEscape> named,
                    void (*other)(std::string& out, unsigned char c)) {
  // The bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
  // negative, pass the test for control characters and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      auto it = std::find_if(named.begin(), named.end(), [c](const NamedEscape& e) {
        return static_cast<unsigned char>(e.byte) == c;
      });
      if (it != named.end()) {
        out += '\\';
        out += it->letter;
      } else {
        other(out, c);
      }
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string debug_quoted(std::string_view text) {
  static constexpr NamedEscape kNamed[] = {{'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}, {'\0', '0'}};
  std::string out = "\"";
  append_escaped(out, text, kNamed,
                 [](std::string& o, unsigned char c) { o += fmt::format("\\u{{{:x}}}", c); });
  out += '"';
  return out;
}

std::string toml_basic(std::string_view text) {
  static constexpr NamedEscape kNamed[] = {
      {'\n', 'n'}, {'\t', 't'}, {'\r', 'r'}, {'\b', 'b'}, {'\f', 'f'}};
  std::string out = "\"";
  out.reserve(text.size() + 2);
  append_escaped(out, text, kNamed,
                 [](std::string& o, unsigned char c) { o += fmt::format("\\u{:04X}", c); });
  out += '"';
  return out;
}

}  // namespace vesk::util
