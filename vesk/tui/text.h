// Styled text: a span is a text with one style, a line a row of spans, a text a list of lines.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/tui/style.h"

namespace vesk::tui {

enum class Alignment { Left, Center, Right };

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}  // NOLINT
  Span(const char* text, Style s = {}) : content(text), style(s) {}             // NOLINT
};

struct Line {
  std::vector<Span> spans;
  Style style;  // laid under every span
  std::optional<Alignment> alignment;

  Line() = default;
  Line(std::vector<Span> s) : spans(std::move(s)) {}               // NOLINT
  Line(std::string text) { spans.emplace_back(std::move(text)); }  // NOLINT
  Line(const char* text) { spans.emplace_back(text); }             // NOLINT
  Line(Span s) { spans.push_back(std::move(s)); }                  // NOLINT

  Line& aligned(Alignment a) { return alignment = a, *this; }
  Line& styled(Style s) { return style = s, *this; }
  // The plain text of all spans.
  std::string text() const;
};

struct Text {
  std::vector<Line> lines;
  Style style;

  Text() = default;
  Text(std::vector<Line> l) : lines(std::move(l)) {}  // NOLINT
  // One line per "\n"-separated part of `raw`, all in `s`.
  static Text raw(std::string_view raw, Style s = {});
};

}  // namespace vesk::tui
