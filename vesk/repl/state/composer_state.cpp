// The full-screen composer's text operations.
#include "vesk/repl/state/composer_state.h"

#include <vector>

namespace vesk::repl {
namespace {

tui::TextArea fresh_textarea() {
  tui::TextArea t;
  t.set_cursor_style(tui::Style{});
  t.set_cursor_line_style(tui::Style{});
  return t;
}

}  // namespace

ComposerState::ComposerState() : textarea(fresh_textarea()) {}

std::string ComposerState::content() const { return textarea.text(); }

std::string ComposerState::commit() {
  std::string text = content();
  textarea = fresh_textarea();
  idle = true;
  ghost_hint.reset();
  return text;
}

void ComposerState::clear() {
  textarea = fresh_textarea();
  idle = true;
  ghost_hint.reset();
}

void ComposerState::set_text(std::string_view text) {
  textarea = fresh_textarea();
  textarea.insert_str(text);
}

namespace {

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::size_t byte_offset(std::string_view s, std::size_t chars) {
  std::size_t i = 0;
  for (; i < s.size() && chars > 0; --chars) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

}  // namespace

void ComposerState::insert_str(std::string_view text) {
  // The text area inserts character by character, each time finding the cursor's byte offset
  // from the start of the line; a long paste would cost the square of its length. Past a few
  // hundred bytes the text is spliced into the lines in one pass instead.
  if (text.size() <= 256) {
    textarea.insert_str(text);
    return;
  }
  std::vector<std::string> lines = textarea.lines();
  const auto [row, col] = textarea.cursor();
  const std::size_t at = byte_offset(lines[row], col);
  const std::string tail = lines[row].substr(at);
  lines[row].erase(at);
  std::size_t r = row;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    for (char c : piece) {
      if (c != '\r') lines[r] += c;
    }
    if (nl == std::string_view::npos) break;
    lines.insert(lines.begin() + std::ptrdiff_t(r + 1), std::string());
    ++r;
    start = nl + 1;
  }
  const std::size_t new_col = char_count(lines[r]);
  lines[r] += tail;
  textarea = tui::TextArea(std::move(lines));
  textarea.set_cursor_style(tui::Style{});
  textarea.set_cursor_line_style(tui::Style{});
  textarea.set_cursor(r, new_col);
}

}  // namespace vesk::repl
