// The line-mode key handlers: editing the input line, moving the terminal cursor, steering the
// slash-command palette, and on Enter submitting the line as a slash command or as a prompt
// that runs one engine turn, then rebuilding the chrome at the bottom of the terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/engine/engine.h"
#include "vesk/repl/line_editor/line_editor.h"
#include "vesk/repl/rendering/chrome/chrome.h"
#include "vesk/session/session.h"
#include "vesk/tui/terminal.h"
#include "vesk/util/error.h"

namespace vesk::repl::handlers {

// The terminal as the handlers use it; tests replace each part.
struct TerminalIo {
  std::function<void(std::string_view)> write;  // to the terminal, unbuffered
  std::function<tui::Size()> size;              // 80 x 24 when unreadable
  std::function<void()> enter_raw;
  std::function<void()> leave_raw;
  // Standard output's terminal and raw mode through the toolkit.
  static TerminalIo standard();
};

// A slash command line → whether the session should end, or the command's error.
using CommandRunner = std::function<Result<bool>(const std::string& line)>;

enum class Flow { Continue, End };

class LineMode {
 public:
  LineMode(engine::Engine& engine, session::Session& session, CommandRunner commands,
           std::vector<std::string> command_names, TerminalIo io = TerminalIo::standard());

  line_editor::LineEditor editor;
  chrome::Palette palette;
  // Tab on a slash line: completes the text in place, false when nothing matched.
  std::function<bool(std::string&)> complete_tab;

  // A palette of commands drawn on the rows under the prompt line; when set, it takes the
  // place of the one-row palette of the chrome.
  struct UnderPalette {
    // Draws for the editor's text with the cursor at (col, row); `force` redraws even when the
    // text is unchanged. Returns whether rows are shown afterwards.
    std::function<bool(std::string_view text, std::uint16_t col, std::uint16_t row, bool force)>
        draw;
    // Up (true) or Down while rows are shown; false when it did not take the key.
    std::function<bool(bool up, std::string_view text, std::uint16_t col, std::uint16_t row)> move;
    // The selected item's name, and the selection dropped.
    std::function<std::optional<std::string>()> take_selection;
  };
  std::optional<UnderPalette> under_palette;

  // The permission mode's name the status bar shows.
  std::string mode_label() const;

  void handle_text_insert(std::string_view text);
  void handle_paste(std::string_view text);
  void handle_home();
  void handle_end();
  void handle_left();
  void handle_right();
  void sync_cursor();
  void handle_up();
  void handle_down();
  void handle_ctrl_c();
  Flow handle_ctrl_d();
  void handle_ctrl_o();
  Result<Flow> handle_enter();
  bool handle_palette_selection();
  void handle_line_continuation();
  void clear_chrome_for_submit();
  void restore_ui_after_submit(bool interrupted);

  // Redraw the editor line (partial when the chrome's place is unchanged).
  void redraw_line();
  // Redraw the whole chrome at the terminal's size.
  void redraw_chrome();
  // Leaves the terminal as it was found: whole-screen scrolling, no bracketed paste, cooked
  // mode. Safe to call more than once.
  void restore_terminal();

  engine::Engine& engine() { return engine_; }
  TerminalIo& io() { return io_; }

 private:
  std::uint16_t chrome_height(tui::Size s) const;
  // After the editor was drawn: the palette under the prompt, the chrome again when it left.
  void draw_under_palette(bool force);
  // Up (true) or Down on an open palette; false when no palette took the key.
  bool move_palette_selection(bool up);
  bool under_shown_ = false;
  void out(const std::string& s) { io_.write(s); }

  engine::Engine& engine_;
  session::Session& session_;
  bool terminal_taken_ = false;  // raw mode and bracketed paste are ours
  bool chrome_shown_ = false;    // the chrome is on screen under its scroll region
  CommandRunner commands_;
  TerminalIo io_;
};

}  // namespace vesk::repl::handlers
