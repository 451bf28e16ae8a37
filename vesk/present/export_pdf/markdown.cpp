/*
 * Draws a small part of Markdown onto a Layout: fenced code, headings, bullets, bold and inline
 * code. emit goes line by line and handles fences and blank lines itself, while block_line sorts
 * out the rest and has spans split the text by style. Nothing is joined across lines, so each
 * source line becomes a paragraph of its own.
 */
#include "vesk/present/export_pdf/markdown.h"

#include "vesk/present/lines.h"

namespace vesk::present::export_pdf {
namespace {

constexpr float kBody = 9.5f;
constexpr float kCode = 8.5f;
constexpr Colour kCodeColour{0.15f, 0.15f, 0.35f};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

void emit(Layout& layout, std::string_view text, const Colour& colour) {
  // Kept across the lines of one call, so a fence that is never closed makes the rest of the text
  // code.
  bool code = false;
  for (const std::string_view line : split_lines(text)) {
    const std::string_view t = trim_end(line);
    const std::string_view s = trim_start(t);
    // Tested before anything else so that a fence can also close a block. It may be indented, and
    // whatever follows the backticks is dropped.
    if (s.starts_with("```")) {
      layout.gap(2);
      code = !code;
    } else if (code) {
      // Passes t, not s, because the indentation of code has to survive.
      layout.para({Span{std::string(t), kCode, kCodeColour, kMono}});
    } else if (t.empty()) {
      layout.gap(4);
    } else {
      block_line(layout, t, colour);
    }
  }
}

void block_line(Layout& layout, std::string_view line, const Colour& colour) {
  // The space in each prefix keeps the three apart, whatever their order: "## x" does not start
  // with "# ". Four or more "#" are plain text.
  if (line.starts_with("### ")) return heading(layout, line.substr(4), 11, colour);
  if (line.starts_with("## ")) return heading(layout, line.substr(3), 12.5f, colour);
  if (line.starts_with("# ")) return heading(layout, line.substr(2), 15, colour);
  const std::string_view s = trim_start(line);
  if (s.starts_with("- ") || s.starts_with("* ")) {
    // The bullet's own indentation is dropped, so nested items line up with the outer ones.
    std::vector<Span> para{Span{"  - ", kBody, colour, kRegular}};
    for (Span& sp : spans(s.substr(2), kBody, colour)) para.push_back(std::move(sp));
    return layout.para(para);
  }
  layout.para(spans(line, kBody, colour));
}

void heading(Layout& layout, std::string_view text, float size, const Colour& colour) {
  layout.gap(4);
  // The text does not go through spans, so "**" and backticks in a heading are printed as they
  // are.
  layout.para({Span{std::string(text), size, colour, kBold}});
  layout.gap(1.5f);
}

std::vector<Span> spans(std::string_view text, float size, const Colour& colour) {
  std::vector<Span> out;
  // Both start off for every line, so an unclosed marker reaches no further than the line's end.
  bool bold = false, code = false;
  std::string collected;
  // Must run before a switch changes, as it styles the collected text by the current state. "a
  // **b** `c`" gives "a " regular, "b" bold, " " regular and "c" in mono, half a point smaller.
  const auto flush = [&] {
    if (collected.empty()) return;
    if (code)
      out.push_back(Span{std::move(collected), size - 0.5f, colour, kMono});
    else
      out.push_back(Span{std::move(collected), size, colour, bold ? kBold : kRegular});
    collected.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '`') {
      flush();
      code = !code;
    } else if (c == '*' && !code && i + 1 < text.size() && text[i + 1] == '*') {
      flush();
      bold = !bold;
      // Skips the second star. A single star, or any star inside code, is kept as text.
      ++i;
    } else {
      collected.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace vesk::present::export_pdf
