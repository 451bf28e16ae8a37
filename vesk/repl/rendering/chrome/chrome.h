// The line-mode chrome: a fixed block at the bottom of the terminal (separator, the editor's
// rows with their prompt, separator, status bar) under a scroll region that keeps the output of
// turns above it. Every operation appends escape sequences and text to `out`; the caller writes
// it to the terminal after each step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/repl/line_editor/line_editor.h"
#include "vesk/tui/terminal.h"

namespace vesk::repl::chrome {

using line_editor::LineEditor;

inline constexpr std::string_view kSeparator = "─";
inline constexpr std::string_view kPrompt = "\x1b[36m❯\x1b[0m ";
inline constexpr std::string_view kIndentedPrompt = "  \x1b[36m❯\x1b[0m ";

// The size of standard output's terminal, 80 x 24 when it cannot be read.
tui::Size terminal_size();

// 2 x indent + 2.
std::uint16_t margin(const LineEditor& editor);
std::uint16_t editor_rows(const LineEditor& editor, std::uint16_t width);
// H - (e + 2) when H > e + 2, else 1.
std::uint16_t prompt_row_for(std::uint16_t height, std::uint16_t e);

// The line-mode slash-command palette: the commands whose names start with the typed text,
// shown on the row under the editor while the text is a bare "/word".
class Palette {
 public:
  struct Entry {
    std::string name;  // what replaces the input line when chosen
  };
  explicit Palette(std::vector<std::string> commands = {});

  bool open = false;
  std::vector<Entry> entries;
  std::optional<std::size_t> selected;
  bool redraw = false;

  void close() {
    open = false;
    redraw = false;
  }
  // Recomputes the entries for `text` and draws them on `row` (or the plain separator once they
  // are gone); nothing when neither the text nor the redraw mark changed.
  void draw(std::string& out, std::string_view text, std::uint16_t width, std::uint16_t row);
  const std::vector<std::string>& commands() const { return commands_; }

 private:
  std::vector<std::string> commands_;
  std::optional<std::string> drawn_text_;
};

// Completes the slash command being typed: the selected entry, the only match, or the longest
// prefix the matches share.
void handle_tab(LineEditor& editor, Palette& palette);

// Rows 1 to H - c (1-based) scroll when c < H; nothing otherwise.
void set_scroll_region(std::string& out, std::uint16_t height, std::uint16_t chrome_height);
void reset_scroll_region(std::string& out);
void clear_chrome_area(std::string& out, std::uint16_t prompt_row, std::uint16_t height);
void draw_separator_line(std::string& out, std::uint16_t width, std::uint16_t row,
                         std::string_view ch, bool clear_and_dim);
void draw_status_bar(std::string& out, std::uint16_t row, std::uint16_t width,
                     std::string_view mode, bool steering);
void draw_editor_content(std::string& out, const LineEditor& editor, std::uint16_t width,
                         std::uint16_t row);
void clear_editor_lines(std::string& out, std::uint16_t first_row, std::uint16_t n);
// A partial redraw when the editor's stored prompt row still fits the size, else a full one.
void draw_editor_line(std::string& out, LineEditor& editor, Palette& palette, std::string_view mode,
                      tui::Size size);
void draw_editor_line(std::string& out, LineEditor& editor, Palette& palette,
                      std::string_view mode);
void redraw(std::string& out, LineEditor& editor, Palette& palette, std::string_view mode);
void redraw_with_size(std::string& out, LineEditor& editor, Palette& palette, std::string_view mode,
                      std::uint16_t width, std::uint16_t height);
void draw_chrome(std::string& out, std::uint16_t row, std::string_view mode);
// (column, row offset from the prompt row) of the editor's cursor.
std::pair<std::uint16_t, std::uint16_t> cursor_pos(const LineEditor& editor, std::uint16_t width);
void position_cursor_and_draw_palette(std::string& out, const LineEditor& editor,
                                      std::uint16_t width, Palette& palette);
// Echo of a submitted prompt into the scrolling output; `width` absent: unreadable (76 wide).
void print_submitted_prompt(std::string& out, std::string_view text,
                            std::optional<std::uint16_t> width);
// Column and row counted from 0.
void move_to(std::string& out, std::uint16_t col, std::uint16_t row);

struct Layout {
  std::uint16_t chrome_height = 0;
  std::uint16_t prompt_row = 0;
  std::uint16_t top_separator_row = 0;
  std::uint16_t bottom_separator_row = 0;
  std::uint16_t status_row = 0;
  std::uint16_t editor_rows = 0;

  static Layout calculate(const LineEditor& editor, std::uint16_t width, std::uint16_t height);
  static bool prompt_row_matches_expected(const LineEditor& editor, std::uint16_t width,
                                          std::uint16_t height);
  friend bool operator==(const Layout&, const Layout&) = default;
};

}  // namespace vesk::repl::chrome
