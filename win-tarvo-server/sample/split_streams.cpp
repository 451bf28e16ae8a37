// Splitting a finished output by exact tag search; a tag cut off by the end of the text stays
// ordinary text.
#include "win-tarvo-server/sample/split_streams.h"

namespace quon {

namespace split_detail {

// Walks the text one tool call at a time, with pos always just past the last closing tag. Empty
// stretches yield no span, so an empty call leaves no trace in the result.
void split_answer(std::string_view text, size_t pos, std::vector<StreamSpan>& spans) {
  while (pos < text.size()) {
    size_t o = text.find(TOOL_OPEN, pos);
    if (o == std::string_view::npos) {
      spans.push_back({1, std::string(text.substr(pos))});
      return;
    }
    if (o > pos) spans.push_back({1, std::string(text.substr(pos, o - pos))});
    size_t body = o + TOOL_OPEN.size();
    if (body >= text.size()) return;
    size_t c = text.find(TOOL_CLOSE, body);
    if (c == std::string_view::npos) {
      // An unclosed call runs to the end of the text and is still kind 2: "a<tool_call>{" gives an
      // answer "a" and a call "{".
      spans.push_back({2, std::string(text.substr(body))});
      return;
    }
    if (c > body) spans.push_back({2, std::string(text.substr(body, c - body))});
    pos = c + TOOL_CLOSE.size();
  }
}

}  // namespace split_detail

std::vector<StreamSpan> split_streams(std::string_view text, bool primed) {
  using namespace split_detail;
  std::vector<StreamSpan> spans;
  size_t start = 0;
  if (primed) {
    if (text.empty()) return spans;
  } else {
    size_t open = text.find(THINK_OPEN);
    if (open == std::string_view::npos) {
      // Without an opener the whole text is answer, and a lone closing tag stays in it.
      split_answer(text, 0, spans);
      return spans;
    }
    // Text before the opener is dropped: "lost<think>r</think>x" yields only "r" and "x".
    start = open + THINK_OPEN.size();
    if (start >= text.size()) return spans;
  }
  size_t close = text.find(THINK_CLOSE, start);
  if (close == std::string_view::npos) {
    spans.push_back({0, std::string(text.substr(start))});
    return spans;
  }
  if (close > start) spans.push_back({0, std::string(text.substr(start, close - start))});
  size_t answer = close + THINK_CLOSE.size();
  while (answer < text.size() && (text[answer] == '\r' || text[answer] == '\n')) ++answer;
  // Only line breaks were skipped, so "\r\n  x" keeps its two spaces.
  split_answer(text, answer, spans);
  return spans;
}

}  // namespace quon
