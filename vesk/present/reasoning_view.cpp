// Reasoning view and the tool-result printer.
#include "vesk/present/reasoning_view.h"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

namespace vesk::present {
namespace {

// Unicode white space as UTF-8 sequences, besides the ASCII ones.
std::size_t space_len(std::string_view s, std::size_t i) {
  // Returns the byte length of the white-space character at i, or 0 when there is none; i must be
  // below s.size().
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (std::string_view w : kWide)
    if (s.substr(i).starts_with(w)) return w.size();
  return 0;
}

std::string_view trim(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const std::size_t n = space_len(s, b);
    if (n == 0) break;
    b += n;
  }
  s.remove_prefix(b);
  // Walk back over whole characters.
  while (!s.empty()) {
    // Step back over continuation bytes to the lead byte, then require the white space to fill the
    // rest exactly: a three-byte space moves start back by two more and matches with length 3.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (space_len(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// The lines are views into output, which must outlive them. A closing newline adds no empty line,
// so two lines that both end in a newline give two entries, and empty output gives none.
std::vector<std::string_view> lines_of(std::string_view output) {
  std::vector<std::string_view> lines;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Only a carriage return that precedes a newline is dropped; one at the very end of the output
    // stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string condense(std::string_view text) {
  const std::string_view t = trim(text);
  // The mark ends the text wherever it stands, so "1.5" is cut after "1.", and a sentence longer
  // than 200 characters is kept whole.
  if (const auto end = t.find_first_of(".!?"); end != std::string_view::npos)
    return std::string(trim(t.substr(0, end + 1)));
  std::size_t i = 0, chars = 0;
  while (i < t.size() && chars < 200) {
    // Each pass takes one lead byte and its continuation bytes, so the limit counts characters and
    // does not split one.
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return std::string(trim(t.substr(0, i)));
}

std::optional<std::string> render_reasoning(std::string_view mode, std::string_view text,
                                            const std::optional<std::string>& summary) {
  // Modes compare exactly, so "Full" falls through to the summary branch. An empty text under
  // "full" gives an empty string, not nullopt.
  if (mode == "full") return std::string(text);
  if (mode == "off") return std::nullopt;
  if (summary && !trim(*summary).empty()) return std::string(trim(*summary));
  return condense(text);
}

std::optional<std::string> render_active(std::uint8_t display, std::string_view text,
                                         const std::optional<std::string>& summary) {
  const char* mode = display == 2 ? "full" : display == 0 ? "off" : "summary";
  return render_reasoning(mode, text, summary);
}

std::string format_tool_result(std::string_view name, std::string_view output, bool is_error) {
  std::string out = fmt::format("{}{} [{}] \x1b[0m", is_error ? "\x1b[38;5;9m" : "\x1b[38;5;10m",
                                is_error ? "x" : "+", name);
  const auto lines = lines_of(output);
  // The first line continues the heading and the next four are indented; of seven lines, five are
  // shown and the closing note reports 2 more. Empty output leaves the heading alone, with no line
  // end.
  for (std::size_t i = 0; i < lines.size() && i < 5; ++i)
    out += fmt::format("{}{}\r\n", i == 0 ? "" : "         ", lines[i]);
  if (lines.size() > 5) out += fmt::format("         ... ({} more lines)\r\n", lines.size() - 5);
  return out;
}

void print_tool_result(std::string_view name, std::string_view output, bool is_error) {
  const std::string text = format_tool_result(name, output, is_error);
  // fwrite takes the length, so a NUL byte in the output does not cut the text short.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vesk::present
