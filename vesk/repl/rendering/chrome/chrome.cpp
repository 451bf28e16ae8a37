// Drawing the line-mode chrome.
#include "vesk/repl/rendering/chrome/chrome.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "vesk/repl/rendering/status_bar.h"
#include "vesk/tui/control.h"

namespace vesk::repl::chrome {
namespace {

// Byte length of the UTF-8 character starting at `i` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  // j starts past i, so the length is at least 1 and the loops that step by it always move on. "é"
  // is two bytes, the second of them 10xxxxxx, and gives 2.
  std::size_t j = i + 1;
  while (j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) ++j;
  return j - i;
}

// Columns left for text beside a margin of m: 80 with margin 4 gives 76. The floor of 1 keeps the
// unsigned subtraction from wrapping on a terminal narrower than the margin.
std::uint16_t wrap_width(std::uint16_t width, std::uint16_t m) {
  return width > m ? static_cast<std::uint16_t>(width - m) : 1;
}

// Erasing does not move the cursor, so text appended next starts at column 0 of this row.
void clear_line_at(std::string& out, std::uint16_t row) {
  move_to(out, 0, row);
  out += "\x1b[2K";
}

}  // namespace

// A zero in either dimension discards both, so the fallback is never mixed with a measured value.
tui::Size terminal_size() {
  auto s = tui::control::size(STDOUT_FILENO);
  if (!s || s->cols == 0 || s->rows == 0) return {80, 24};
  return *s;
}

std::uint16_t margin(const LineEditor& editor) { return editor.indent ? 4 : 2; }

std::uint16_t editor_rows(const LineEditor& editor, std::uint16_t width) {
  return editor.display_lines(width, margin(editor));
}

// Leaves room under the prompt row for the e editor rows, a separator and the status bar: 24 rows
// with e = 1 gives 21, separator on 22, status on 23. The floor of 1 keeps row 0 free for the top
// separator, so p - 1 cannot wrap.
std::uint16_t prompt_row_for(std::uint16_t height, std::uint16_t e) {
  return height > e + 2 ? static_cast<std::uint16_t>(height - (e + 2)) : 1;
}

void move_to(std::string& out, std::uint16_t col, std::uint16_t row) {
  out += fmt::format("\x1b[{};{}H", row + 1, col + 1);
}

void set_scroll_region(std::string& out, std::uint16_t height, std::uint16_t chrome_height) {
  // With no row left to scroll, the region already in force stays. Otherwise setting it homes the
  // cursor, so whatever is drawn next has to position itself first.
  if (chrome_height >= height) return;
  out += fmt::format("\x1b[1;{}r", height - chrome_height);
}

// Setting the margins homes the cursor; saving it around the reset keeps the output that follows
// where it was (a command's output, the shell's prompt after the session).
void reset_scroll_region(std::string& out) {
  // The literal is split because a hex escape takes every hex digit after it: "\x1b7" would be
  // read as one escape instead of ESC followed by 7.
  out +=
      "\x1b"
      "7\x1b[r\x1b"
      "8";
}

void clear_chrome_area(std::string& out, std::uint16_t prompt_row, std::uint16_t height) {
  // Starts one row higher than the prompt to include the top separator. Without the check, prompt
  // row 0 would turn into a huge unsigned start and nothing would be cleared.
  for (std::uint32_t row = prompt_row == 0 ? 0 : prompt_row - 1; row < height; ++row)
    clear_line_at(out, static_cast<std::uint16_t>(row));
}

void draw_separator_line(std::string& out, std::uint16_t width, std::uint16_t row,
                         std::string_view ch, bool clear_and_dim) {
  std::string text;
  // One character fewer than the width leaves the last column free: 79 at width 80, none at width
  // 0 or 1.
  for (int i = 1; i < width; ++i) text += ch;
  move_to(out, 0, row);
  // redraw_with_size passes false because it has already cleared these rows. Callers that draw
  // over older content pass true.
  if (clear_and_dim) {
    out += "\x1b[2K\x1b[2m";
    out += text;
    out += "\x1b[0m";
  } else {
    out += text;
  }
}

void draw_status_bar(std::string& out, std::uint16_t row, std::uint16_t width,
                     std::string_view mode, bool steering) {
  clear_line_at(out, row);
  out += rendering::status_bar::status_bar_text::status_bar_text(mode, width, steering);
}

// Erases nothing itself, so the rows must be cleared beforehand. Its wrapping has to agree with
// cursor_pos, or the cursor would land away from the text.
void draw_editor_content(std::string& out, const LineEditor& editor, std::uint16_t width,
                         std::uint16_t row) {
  move_to(out, 0, row);
  // The visible prompt is as wide as margin(): 4 columns indented, 2 otherwise. Continuation rows
  // are padded by the same amount to line up with it.
  out += editor.indent ? kIndentedPrompt : kPrompt;
  const std::string_view text = editor.buffer;
  if (text.empty()) return;
  const std::uint16_t m = margin(editor);
  const std::uint16_t wrap = wrap_width(width, m);
  const std::string pad(m, ' ');
  std::uint16_t col = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_len(text, i);
    if (text[i] == '\n') {
      out += "\r\n";
      out += pad;
      col = 0;
    } else {
      out.append(text.substr(i, n));
      // A full row breaks at once, not when the next character comes. At width 10 with margin 2,
      // "abcdefgh" fills 8 columns and opens an empty second row, where the cursor then stands.
      if (++col >= wrap) {
        out += "\r\n";
        out += pad;
        col = 0;
      }
    }
    i += n;
  }
}

void clear_editor_lines(std::string& out, std::uint16_t first_row, std::uint16_t n) {
  for (std::uint32_t k = 0; k < n; ++k) {
    move_to(out, 0, static_cast<std::uint16_t>(first_row + k));
    out += "\x1b[K";
  }
}

// Replays the wrapping of draw_editor_content up to the cursor, which is a byte offset. In "é€x"
// offset 5 lies after two characters, so with margin 2 the column is 4.
std::pair<std::uint16_t, std::uint16_t> cursor_pos(const LineEditor& editor, std::uint16_t width) {
  const std::uint16_t m = margin(editor);
  if (editor.cursor == 0) return {m, 0};
  const std::uint16_t wrap = wrap_width(width, m);
  std::uint16_t row = 0, col = 0;
  const std::string_view text = editor.buffer;
  // A cursor beyond the end of the buffer counts as being at its end.
  const std::size_t end = std::min(editor.cursor, text.size());
  for (std::size_t i = 0; i < end; i += char_len(text, i)) {
    if (text[i] == '\n') {
      ++row;
      col = 0;
    } else if (++col >= wrap) {
      ++row;
      col = 0;
    }
  }
  return {static_cast<std::uint16_t>(m + col), row};
}

// The palette shares the row of the lower separator, prompt_row + e. Drawing it moves the terminal
// cursor, so the last step returns the cursor to the typing position.
void position_cursor_and_draw_palette(std::string& out, const LineEditor& editor,
                                      std::uint16_t width, Palette& palette) {
  const auto [col, offset] = cursor_pos(editor, width);
  const auto row = static_cast<std::uint16_t>(editor.prompt_row + offset);
  move_to(out, col, row);
  const std::uint16_t e = editor_rows(editor, width);
  palette.draw(out, editor.buffer, width, static_cast<std::uint16_t>(editor.prompt_row + e));
  move_to(out, col, row);
}

void redraw_with_size(std::string& out, LineEditor& editor, Palette& palette, std::string_view mode,
                      std::uint16_t width, std::uint16_t height) {
  const std::uint16_t e = editor_rows(editor, width);
  // The region goes first because setting it homes the cursor. Its chrome height is the e editor
  // rows plus two separators and the status bar.
  set_scroll_region(out, height, static_cast<std::uint16_t>(e + 3));
  const std::uint16_t p = prompt_row_for(height, e);
  clear_chrome_area(out, p, height);
  // Must be stored before position_cursor_and_draw_palette, which reads it. draw_editor_line also
  // compares against it later to choose a partial redraw.
  editor.prompt_row = p;
  draw_separator_line(out, width, static_cast<std::uint16_t>(p - 1), kSeparator, false);
  draw_editor_content(out, editor, width, p);
  draw_separator_line(out, width, static_cast<std::uint16_t>(p + e), kSeparator, false);
  draw_status_bar(out, static_cast<std::uint16_t>(p + e + 1), width, mode, editor.interrupted);
  // The palette row was just redrawn as a separator: whatever it showed must be drawn again.
  palette.redraw = true;
  position_cursor_and_draw_palette(out, editor, width, palette);
}

void redraw(std::string& out, LineEditor& editor, Palette& palette, std::string_view mode) {
  const tui::Size s = terminal_size();
  redraw_with_size(out, editor, palette, mode, s.cols, s.rows);
}

void draw_editor_line(std::string& out, LineEditor& editor, Palette& palette, std::string_view mode,
                      tui::Size size) {
  const std::uint16_t e = editor_rows(editor, size.cols);
  const std::uint16_t p = prompt_row_for(size.rows, e);
  // A text that grows or shrinks by a row usually moves the prompt row, and then separators and
  // status bar have to move too. The mode is drawn on this path only; the partial one leaves the
  // status bar as it is.
  if (p != editor.prompt_row) {
    redraw_with_size(out, editor, palette, mode, size.cols, size.rows);
    return;
  }
  clear_editor_lines(out, p, e);
  draw_editor_content(out, editor, size.cols, p);
  position_cursor_and_draw_palette(out, editor, size.cols, palette);
}

void draw_editor_line(std::string& out, LineEditor& editor, Palette& palette,
                      std::string_view mode) {
  draw_editor_line(out, editor, palette, mode, terminal_size());
}

// Draws just the two rows below `row`, which suits a one-row editor. It sets no scroll region and
// draws no top separator.
void draw_chrome(std::string& out, std::uint16_t row, std::string_view mode) {
  auto s = tui::control::size(STDOUT_FILENO);
  const std::uint16_t width = s && s->cols ? s->cols : 80;
  draw_separator_line(out, width, static_cast<std::uint16_t>(row + 1), kSeparator, true);
  draw_status_bar(out, static_cast<std::uint16_t>(row + 2), width, mode, false);
}

void print_submitted_prompt(std::string& out, std::string_view text,
                            std::optional<std::uint16_t> width) {
  // The 4 columns taken off are those of the indented prompt, which every continuation row repeats
  // as spaces. The fallback of 76 matches an 80-column terminal.
  const std::uint16_t wrap = !width ? 76 : *width > 4 ? static_cast<std::uint16_t>(*width - 4) : 1;
  out += kIndentedPrompt;
  std::uint16_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_len(text, i);
    if (text[i] == '\n') {
      out += "\r\n    ";
      count = 0;
    } else {
      out.append(text.substr(i, n));
      if (++count >= wrap) {
        out += "\r\n    ";
        count = 0;
      }
    }
    i += n;
  }
  out += "\r\n";
}

Layout Layout::calculate(const LineEditor& editor, std::uint16_t width, std::uint16_t height) {
  // Qualified because the member Layout::editor_rows hides the function of the same name here.
  const std::uint16_t e = chrome::editor_rows(editor, width);
  const std::uint16_t p = prompt_row_for(height, e);
  // Values are given by position, so they must follow the order in which the fields are declared.
  // Height 24 with e = 1 gives {4, 21, 20, 22, 23, 1}.
  return {static_cast<std::uint16_t>(e + 3),     p,
          static_cast<std::uint16_t>(p - 1),     static_cast<std::uint16_t>(p + e),
          static_cast<std::uint16_t>(p + e + 1), e};
}

bool Layout::prompt_row_matches_expected(const LineEditor& editor, std::uint16_t width,
                                         std::uint16_t height) {
  return editor.prompt_row == prompt_row_for(height, chrome::editor_rows(editor, width));
}

// --- palette ---

Palette::Palette(std::vector<std::string> commands) : commands_(std::move(commands)) {}

namespace {
// A lone "/" qualifies and matches every command that starts with a slash. A space or tab means
// arguments have begun, which ends the palette.
bool palette_text(std::string_view text) {
  return text.starts_with('/') && text.find_first_of(" \t") == std::string_view::npos;
}
std::vector<Palette::Entry> matches(const std::vector<std::string>& commands,
                                    std::string_view text) {
  std::vector<Palette::Entry> out;
  if (!palette_text(text)) return out;
  for (const auto& c : commands) {
    if (c.starts_with(text)) out.push_back({c});
  }
  return out;
}
}  // namespace

void Palette::draw(std::string& out, std::string_view text, std::uint16_t width,
                   std::uint16_t row) {
  // Only the text is compared, not width or row, so a caller that moves or overwrites the row must
  // set `redraw`.
  if (drawn_text_ && *drawn_text_ == text && !redraw) return;
  // Read before `open` is recomputed, so the separator is put back only when the palette had been
  // covering it.
  const bool was_shown = open;
  drawn_text_ = std::string(text);
  redraw = false;
  entries = matches(commands_, text);
  open = !entries.empty();
  // A longer text can shorten the list: index 2 is dropped when one entry remains. An index still
  // in range stays, even if another command now sits there.
  if (selected && *selected >= entries.size()) selected.reset();
  if (!open) {
    if (was_shown) draw_separator_line(out, width, row, kSeparator, true);
    return;
  }
  move_to(out, 0, row);
  out += "\x1b[2K";
  std::string line;
  std::size_t used = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].name;
    // Each entry costs its name and two spaces; the styling bytes are not counted. "/exit" needs 7
    // and therefore a width of at least 8. The first entry that does not fit ends the row, even if
    // a later one would.
    if (used + name.size() + 2 >= width) break;
    line += "  ";
    line += selected == i ? fmt::format("\x1b[7m{}\x1b[0m", name)
                          : fmt::format("\x1b[2m{}\x1b[0m", name);
    used += name.size() + 2;
  }
  out += line;
}

// A valid selection wins and refers to the entries of the last draw. Without one, the matches are
// computed afresh from the buffer.
void handle_tab(LineEditor& editor, Palette& palette) {
  if (palette.selected && *palette.selected < palette.entries.size()) {
    editor.set(palette.entries[*palette.selected].name);
    return;
  }
  const auto found = matches(palette.commands(), editor.buffer);
  if (found.empty()) return;
  // Starts from the first match and is cut down to what each other match shares, so a single match
  // completes in full. "/config" and "/compact" leave "/co".
  std::string common = found.front().name;
  for (const auto& e : found) {
    std::size_t k = 0;
    while (k < common.size() && k < e.name.size() && common[k] == e.name[k]) ++k;
    common.resize(k);
  }
  // Replaces the input only when that adds characters; "/co" typed against that same prefix stays
  // as it is.
  if (common.size() > editor.buffer.size()) editor.set(common);
}

}  // namespace vesk::repl::chrome
