/*
 * Edits one line of UTF-8 text held in a string with a byte cursor, and recalls earlier entries
 * into it. Every cursor move and deletion goes through two helpers that step over continuation
 * bytes, so the cursor does not land inside a character. Committing trims the line, appends it to
 * the history and resets the editing state. While an entry is being browsed, history_pos holds its
 * index and unsent the text that was there before; without a position the buffer is the user's own
 * line. The history can be written to a file and read back, and failures there are silent.
 */
#include "vesk/repl/line_editor/line_editor.h"

#include <fstream>
#include <system_error>

#include "vesk/tui/measure.h"

namespace vesk::repl::line_editor {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Steps back one byte, then on over continuation bytes to the lead byte: in "aé" it goes from 3 to
// 1. At 0 it stays.
std::size_t prev_boundary(const std::string& s, std::size_t i) {
  if (i == 0) return 0;
  --i;
  while (i > 0 && is_continuation(s[i])) --i;
  return i;
}

std::size_t next_boundary(const std::string& s, std::size_t i) {
  if (i >= s.size()) return s.size();
  ++i;
  while (i < s.size() && is_continuation(s[i])) ++i;
  return i;
}

std::string utf8(char32_t c) {
  std::string out;
  tui::append_utf8(out, c);
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

void LineEditor::insert(char32_t c) { insert_str(utf8(c)); }

void LineEditor::insert_str(std::string_view s) {
  // The cursor must not exceed the buffer size, or insert throws std::out_of_range.
  buffer.insert(cursor, s);
  cursor += s.size();
}

void LineEditor::backspace() {
  if (cursor == 0) return;
  const std::size_t start = prev_boundary(buffer, cursor);
  buffer.erase(start, cursor - start);
  cursor = start;
}

void LineEditor::del() {
  if (cursor >= buffer.size()) return;
  buffer.erase(cursor, next_boundary(buffer, cursor) - cursor);
}

void LineEditor::move_left() { cursor = prev_boundary(buffer, cursor); }
void LineEditor::move_right() { cursor = next_boundary(buffer, cursor); }

void LineEditor::kill_to_end() { buffer.erase(cursor); }

void LineEditor::kill_to_start() {
  buffer.erase(0, cursor);
  cursor = 0;
}

void LineEditor::set(std::string_view text) {
  buffer = text;
  cursor = buffer.size();
}

std::string LineEditor::commit() {
  std::size_t b = 0;
  std::size_t e = buffer.size();
  while (b < e && is_space(buffer[b])) ++b;
  while (e > b && is_space(buffer[e - 1])) --e;
  std::string text = buffer.substr(b, e - b);
  // Equal entries are kept, even next to each other.
  if (!text.empty()) history.push_back(text);
  buffer.clear();
  cursor = 0;
  history_pos.reset();
  indent = true;
  interrupted = false;
  return text;
}

// Callers must pass a valid index. The entry is copied, so edits to it do not change the history
// and are lost on the next step.
void LineEditor::show(std::size_t index) {
  history_pos = index;
  buffer = history[index];
  cursor = buffer.size();
}

void LineEditor::history_prev() {
  if (history.empty()) return;
  if (!history_pos) {
    // Saved only when browsing starts; later steps must not overwrite it with a recalled entry.
    unsent = buffer;
    show(history.size() - 1);
  } else {
    show(*history_pos > 0 ? *history_pos - 1 : 0);
  }
}

void LineEditor::history_next() {
  if (!history_pos) return;
  if (*history_pos + 1 < history.size()) {
    show(*history_pos + 1);
    return;
  }
  // Past the newest entry the saved text comes back, with the cursor at its end rather than where
  // it was.
  history_pos.reset();
  buffer = unsent;
  cursor = buffer.size();
}

std::uint16_t LineEditor::display_lines(std::uint16_t width, std::uint16_t prompt_width) const {
  if (buffer.empty()) return 1;
  const int available =
      width > prompt_width && width - prompt_width >= 1 ? width - prompt_width : 1;
  std::uint32_t rows = 1;
  int column = 0;
  for (std::size_t i = 0; i < buffer.size(); i = next_boundary(buffer, i)) {
    if (buffer[i] == '\n') {
      ++rows;
      column = 0;
    } else if (column + 1 < available) {
      ++column;
    } else {
      ++rows;
      column = 0;
    }
    if (rows >= 65535) return 65535;
  }
  return static_cast<std::uint16_t>(rows);
}

void LineEditor::load_history(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  // A read error keeps the old history instead of replacing it with a partial one.
  if (in.bad()) return;
  history = std::move(lines);
}

void LineEditor::save_history(const std::filesystem::path& path) const {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return;
  // With 2500 entries, writing starts at index 500.
  const std::size_t first = history.size() > kSavedHistory ? history.size() - kSavedHistory : 0;
  for (std::size_t i = first; i < history.size(); ++i) out << history[i] << '\n';
}

}  // namespace vesk::repl::line_editor
