// Styled text helpers.
#include "vesk/tui/text.h"

namespace vesk::tui {

std::string Line::text() const {
  std::string out;
  for (const Span& s : spans) out += s.content;
  return out;
}

Text Text::raw(std::string_view raw, Style s) {
  Text t;
  std::size_t start = 0;
  while (true) {
    // The piece after the last newline is added too, so "a\n" gives "a" and an empty line, and
    // empty input still gives one empty line.
    std::size_t nl = raw.find('\n', start);
    std::string_view part = raw.substr(start, nl == std::string_view::npos ? raw.npos : nl - start);
    t.lines.emplace_back(Span(std::string(part), s));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return t;
}

}  // namespace vesk::tui
