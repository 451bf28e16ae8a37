// Editing and drawing of the text area.
#include "vesk/tui/textarea.h"

#include <algorithm>

#include "vesk/tui/measure.h"

namespace vesk::tui {

namespace {

// Each code point from 0x80 up counts as part of a word, so accented letters and wide characters
// don't break a word, and neither does non-ASCII punctuation.
bool is_word_char(char32_t c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c >= 0x80;
}

// next_char moves i forward itself. The result is indexed by character, so col_ can be used on it
// directly.
std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
  return out;
}

}  // namespace

// There is always at least one line: lines_[row_] and lines_.size() - 1 elsewhere depend on it.
TextArea::TextArea(std::vector<std::string> lines) : lines_(std::move(lines)) {
  if (lines_.empty()) lines_.emplace_back();
}

std::string TextArea::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

std::size_t TextArea::line_chars(std::size_t row) const { return char_count(lines_[row]); }

// col_ counts characters while the string is indexed by bytes, hence the conversion: in "héllo"
// column 2 is byte 3.
void TextArea::insert_char(char32_t c) {
  if (c == '\n') return insert_newline();
  std::string enc;
  append_utf8(enc, c);
  std::string& line = lines_[row_];
  line.insert(byte_offset_of_char(line, col_), enc);
  ++col_;
}

void TextArea::insert_str(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_char(s, i);
    // Dropping '\r' makes "\r\n" split the line once and leaves no carriage return in the text.
    if (c == '\r') continue;
    insert_char(c);
  }
}

void TextArea::insert_newline() {
  std::string& line = lines_[row_];
  std::size_t at = byte_offset_of_char(line, col_);
  // The tail is copied before the erase, and line isn't used after the insert below, which may
  // reallocate lines_ and leave the reference dangling.
  std::string tail = line.substr(at);
  line.erase(at);
  lines_.insert(lines_.begin() + std::ptrdiff_t(row_ + 1), std::move(tail));
  ++row_;
  col_ = 0;
}

bool TextArea::delete_char() {
  if (col_ == 0) {
    if (row_ == 0) return false;
    // Read before the join, since this is the column where the two lines meet: with "ab" over "cd"
    // and the cursor at (1, 0), the result is "abcd" with the cursor at (0, 2).
    std::size_t prev_len = line_chars(row_ - 1);
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + std::ptrdiff_t(row_));
    --row_;
    col_ = prev_len;
    return true;
  }
  std::string& line = lines_[row_];
  std::size_t from = byte_offset_of_char(line, col_ - 1);
  std::size_t to = byte_offset_of_char(line, col_);
  line.erase(from, to - from);
  --col_;
  return true;
}

// The cursor stays put in both cases, because what is removed or joined lies after it.
bool TextArea::delete_next_char() {
  if (col_ >= line_chars(row_)) {
    if (row_ + 1 >= lines_.size()) return false;
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + std::ptrdiff_t(row_ + 1));
    return true;
  }
  std::string& line = lines_[row_];
  std::size_t from = byte_offset_of_char(line, col_);
  std::size_t to = byte_offset_of_char(line, col_ + 1);
  line.erase(from, to - from);
  return true;
}

void TextArea::set_cursor(std::size_t row, std::size_t col) {
  // The row is clamped first because the column's limit is the length of the row finally chosen.
  row_ = std::min(row, lines_.size() - 1);
  col_ = std::min(col, line_chars(row_));
}

void TextArea::clear() {
  lines_.assign(1, std::string());
  row_ = col_ = 0;
}

void TextArea::move_cursor(CursorMove m) {
  switch (m) {
    case CursorMove::Forward:
      if (col_ < line_chars(row_)) {
        ++col_;
      } else if (row_ + 1 < lines_.size()) {
        ++row_;
        col_ = 0;
      }
      break;
    case CursorMove::Back:
      if (col_ > 0) {
        --col_;
      } else if (row_ > 0) {
        --row_;
        col_ = line_chars(row_);
      }
      break;
    case CursorMove::Up:
      // A shorter row cuts the column for good: going from column 20 through a 5-character line
      // and on to a long one leaves the cursor at column 5.
      if (row_ > 0) set_cursor(row_ - 1, col_);
      break;
    case CursorMove::Down:
      if (row_ + 1 < lines_.size()) set_cursor(row_ + 1, col_);
      break;
    case CursorMove::Head:
      col_ = 0;
      break;
    case CursorMove::End:
      col_ = line_chars(row_);
      break;
    case CursorMove::Top:
      set_cursor(0, col_);
      break;
    case CursorMove::Bottom:
      set_cursor(lines_.size() - 1, col_);
      break;
    // Skips the rest of the current word, then the gap after it: in "foo, bar" column 1 goes to 5.
    // It stops at the line's end, and only a further call from there moves to the next row.
    case CursorMove::WordForward: {
      std::vector<char32_t> cs = chars_of(lines_[row_]);
      if (col_ >= cs.size()) {
        move_cursor(CursorMove::Forward);
        break;
      }
      std::size_t c = col_;
      while (c < cs.size() && is_word_char(cs[c])) ++c;
      while (c < cs.size() && !is_word_char(cs[c])) ++c;
      col_ = c;
      break;
    }
    // The mirror image: first the gap before the cursor, then the word, so in "foo, bar" column 5
    // goes to 0. At column 0 it steps to the end of the row above.
    case CursorMove::WordBack: {
      if (col_ == 0) {
        move_cursor(CursorMove::Back);
        break;
      }
      std::vector<char32_t> cs = chars_of(lines_[row_]);
      std::size_t c = col_;
      while (c > 0 && !is_word_char(cs[c - 1])) --c;
      while (c > 0 && is_word_char(cs[c - 1])) --c;
      col_ = c;
      break;
    }
  }
}

void TextArea::render(Rect area, Buffer& buf) const {
  // Reset before the early returns, so a render with no room leaves no position from an earlier
  // frame.
  screen_cursor_.reset();
  area = area.intersection(buf.area());
  if (area.empty()) return;
  buf.set_style(area, style_);
  Rect inner = area;
  if (block_) {
    block_->render(area, buf);
    inner = block_->inner(area);
  }
  if (inner.empty()) return;
  // Keep the cursor inside the view: rows by lines, columns by display width, since a wide
  // character moves the cursor two cells.
  if (row_ < top_) top_ = row_;
  // Scrolls just far enough to make the cursor's row the last one: row 3 in a view 2 high gives
  // top_ = 2. The condition also keeps the unsigned subtraction from wrapping.
  if (row_ >= top_ + inner.height) top_ = row_ - inner.height + 1;
  const std::string& cur = lines_[row_];
  const std::size_t cursor_x =
      display_width(std::string_view(cur).substr(0, byte_offset_of_char(cur, col_)));
  // The cursor needs one cell even past the line's end or on a zero-width character, and two on a
  // wide one.
  std::size_t cursor_cell_w = 1;
  if (col_ < line_chars(row_)) {
    std::size_t i = byte_offset_of_char(cur, col_);
    cursor_cell_w = std::max(1, char_width(next_char(cur, i)));
  }
  if (cursor_x < left_) left_ = cursor_x;
  if (cursor_x + cursor_cell_w > left_ + inner.width)
    left_ = cursor_x + cursor_cell_w - std::min<std::size_t>(inner.width, cursor_x + cursor_cell_w);
  for (std::uint16_t r = 0; r < inner.height; ++r) {
    std::size_t li = top_ + r;
    if (li >= lines_.size()) break;
    const std::uint16_t y = std::uint16_t(inner.y + r);
    std::size_t col = 0;  // display column within the line
    for (Grapheme& g : graphemes(lines_[li])) {
      std::size_t gx = col;
      col += std::size_t(g.width);
      if (gx < left_) continue;  // a wide character cut by the left edge is not drawn
      // A character that would cross the right edge ends the row, so nothing is written outside
      // inner.
      if (gx + std::size_t(g.width) > left_ + inner.width) break;
      buf.set_symbol(std::uint16_t(inner.x + (gx - left_)), y, g.symbol, g.width, Style{});
    }
    // Covers the full inner width, blanks included, and comes before the cursor cell's style,
    // which is laid on top of it.
    if (li == row_) buf.set_style(Rect{inner.x, y, inner.width, 1}, cursor_line_style_);
  }
  // The check still matters after scrolling: in a view one column wide, a wide character under the
  // cursor puts left_ one past cursor_x, and then no cursor is shown.
  if (row_ >= top_ && row_ < top_ + inner.height && cursor_x >= left_ &&
      cursor_x < left_ + inner.width) {
    std::uint16_t cx = std::uint16_t(inner.x + (cursor_x - left_));
    std::uint16_t cy = std::uint16_t(inner.y + (row_ - top_));
    buf.at(cx, cy).set_style(cursor_style_);
    screen_cursor_ = {{cx, cy}};
  }
}

}  // namespace vesk::tui
