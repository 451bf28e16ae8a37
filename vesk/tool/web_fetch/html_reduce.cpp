// The HTML scanner of web_fetch.
#include "vesk/tool/web_fetch/html_reduce.h"

#include <cstring>

namespace vesk::tool::web_fetch::html_reduce {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// `text` with every `from` replaced by `to`, in one left-to-right pass.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  while (at != std::string::npos) {
    out.append(text, done, at - done);
    out.append(to);
    done = at + from.size();
    at = text.find(from, done);
  }
  out.append(text, done, std::string::npos);
  return out;
}

// The length of the white-space character at `i`, 0 when there is none; sets `newline` for a
// line feed.
std::size_t white_space_at(std::string_view s, std::size_t i, bool& newline) {
  const auto b = static_cast<unsigned char>(s[i]);
  newline = b == '\n';
  if (b == '\t' || b == '\n' || b == '\v' || b == '\f' || b == '\r' || b == ' ') return 1;
  if (b < 0xc2) return 0;
  auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (b == 0xc2) return at(1) == 0x85 || at(1) == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  if (b == 0xe1) return at(1) == 0x9a && at(2) == 0x80 ? 3 : 0;  // U+1680
  if (b == 0xe2) {
    if (at(1) == 0x80) {
      const unsigned c = at(2);
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return (c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf ? 3 : 0;
    }
    return at(1) == 0x81 && at(2) == 0x9f ? 3 : 0;  // U+205F
  }
  if (b == 0xe3) return at(1) == 0x80 && at(2) == 0x80 ? 3 : 0;  // U+3000
  return 0;
}

}  // namespace

namespace raw_element {

std::optional<std::size_t> skip_raw_element(std::string_view text, std::size_t p,
                                            std::string_view name) {
  if (p >= text.size() || text.size() - p < name.size() + 1 || text[p] != '<') {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (ascii_lower(text[p + 1 + i]) != name[i]) return std::nullopt;
  }
  const std::size_t after = p + 1 + name.size();
  if (after < text.size()) {
    const char c = text[after];
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != '/' && c != '>') {
      return std::nullopt;
    }
  }
  // The first "</" followed by the name in any ASCII case. Searching in place finds what a
  // search of a lower-cased copy of the rest would, without copying the rest of the page for
  // every script and style element.
  std::size_t close = std::string_view::npos;
  for (std::size_t at = text.find("</", after); at != std::string_view::npos;
       at = text.find("</", at + 1)) {
    if (text.size() - at - 2 < name.size()) break;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = ascii_lower(text[at + 2 + i]) == name[i];
    }
    if (same) {
      close = at;
      break;
    }
  }
  if (close == std::string_view::npos) return text.size();
  const std::size_t gt = text.find('>', close);
  if (gt == std::string_view::npos) return text.size();
  return gt + 1;
}

}  // namespace raw_element

namespace text {

void push_space(std::string& out) {
  if (!out.empty() && out.back() != ' ') out += ' ';
}

std::string collapse_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  std::size_t newlines = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    bool newline = false;
    if (const std::size_t n = white_space_at(s, i, newline); n > 0) {
      in_run = true;
      newlines += newline ? 1 : 0;
      i += n;
      continue;
    }
    if (in_run && !out.empty()) out += newlines >= 2 ? '\n' : ' ';
    in_run = false;
    newlines = 0;
    // Copy up to the next byte that could start white space.
    std::size_t j = i + 1;
    while (j < s.size()) {
      const auto b = static_cast<unsigned char>(s[j]);
      if (b <= ' ' || b == 0xc2 || b == 0xe1 || b == 0xe2 || b == 0xe3) break;
      ++j;
    }
    out.append(s, i, j - i);
    i = j;
  }
  return out;
}

}  // namespace text

std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(html, i);
      break;
    }
    out.append(html, i, lt - i);
    if (auto end = raw_element::skip_raw_element(html, lt, "script")) {
      i = *end;
      continue;
    }
    if (auto end = raw_element::skip_raw_element(html, lt, "style")) {
      i = *end;
      continue;
    }
    const std::size_t gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // an unclosed "<" ends the text
    text::push_space(out);
    i = gt + 1;
  }
  static constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
      {"&amp;", "&"},   {"&lt;", "<"},  {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
  };
  for (const auto& [from, to] : kReferences) out = replace_all(std::move(out), from, to);
  return text::collapse_ws(out);
}

}  // namespace vesk::tool::web_fetch::html_reduce
