// A multi-line text editor widget: the lines, a cursor as (row, column) counted in characters,
// and a view that scrolls down and sideways to keep the cursor visible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tui/block.h"
#include "vesk/tui/buffer.h"

namespace vesk::tui {

enum class CursorMove { Forward, Back, Up, Down, Head, End, Top, Bottom, WordForward, WordBack };

class TextArea {
 public:
  TextArea() : lines_(1) {}
  explicit TextArea(std::vector<std::string> lines);

  const std::vector<std::string>& lines() const { return lines_; }
  // The lines joined with "\n".
  std::string text() const;
  // (row, column in characters).
  std::pair<std::size_t, std::size_t> cursor() const { return {row_, col_}; }

  void insert_char(char32_t c);
  // Inserts `s`, splitting lines at each "\n".
  void insert_str(std::string_view s);
  void insert_newline();
  // Backspace: removes the character before the cursor, joining lines at a line's start.
  bool delete_char();
  // Delete: removes the character under the cursor, joining lines at a line's end.
  bool delete_next_char();
  void move_cursor(CursorMove m);
  // Puts the cursor at (row, column), clamped to the text.
  void set_cursor(std::size_t row, std::size_t col);
  void clear();

  // The cursor cell's style (reversed by default) and the cursor row's (underlined by
  // default); either can be set to a plain Style{}.
  void set_cursor_style(Style s) { cursor_style_ = s; }
  void set_cursor_line_style(Style s) { cursor_line_style_ = s; }
  void set_style(Style s) { style_ = s; }
  void set_block(std::optional<Block> b) { block_ = std::move(b); }

  // Scrolls the view as needed so the cursor stays inside it, then draws. The view's top row and
  // left column are the only state a render changes.
  void render(Rect area, Buffer& buf) const;
  // The view's first row and first display column (after the last render).
  std::pair<std::size_t, std::size_t> viewport_origin() const { return {top_, left_}; }
  // Where the terminal cursor belongs after the last render (absolute cell), if inside the view.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> screen_cursor() const {
    return screen_cursor_;
  }

 private:
  std::size_t line_chars(std::size_t row) const;

  std::vector<std::string> lines_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
  Style style_;
  Style cursor_style_ = Style{}.add_modifier(Modifier::Reversed);
  Style cursor_line_style_ = Style{}.add_modifier(Modifier::Underlined);
  std::optional<Block> block_;
  mutable std::size_t top_ = 0;
  mutable std::size_t left_ = 0;
  mutable std::optional<std::pair<std::uint16_t, std::uint16_t>> screen_cursor_;
};

}  // namespace vesk::tui
