// The line-mode handlers.
#include "vesk/repl/handlers/handlers.h"

#include <unistd.h>

#include "vesk/permissions/permissions.h"
#include "vesk/repl/input/input.h"
#include "vesk/repl/paste/burst.h"
#include "vesk/session/storage.h"
#include "vesk/tui/control.h"
#include "vesk/ui/ui.h"

namespace vesk::repl::handlers {
namespace ch = repl::chrome;

// Failures to write or to switch modes are discarded here, so the handlers carry on without
// learning of them.
TerminalIo TerminalIo::standard() {
  TerminalIo io;
  io.write = [](std::string_view s) { (void)tui::control::write_all(STDOUT_FILENO, s); };
  io.size = [] { return ch::terminal_size(); };
  io.enter_raw = [] { (void)tui::control::enable_raw_mode(STDIN_FILENO); };
  io.leave_raw = [] { (void)tui::control::disable_raw_mode(); };
  return io;
}

// Engine and session are held by reference and must outlive this object. Nothing is written to the
// terminal yet; restore_ui_after_submit is what takes it over.
LineMode::LineMode(engine::Engine& engine, session::Session& session, CommandRunner commands,
                   std::vector<std::string> command_names, TerminalIo io)
    : palette(std::move(command_names)),
      engine_(engine),
      session_(session),
      commands_(std::move(commands)),
      io_(std::move(io)) {}

std::string LineMode::mode_label() const {
  return std::string(permissions::to_string(engine_.permissions().mode));
}

// An empty line needs four rows: two separators, the prompt and the status bar. Text that fills
// two rows gives 2 + 3 = 5.
std::uint16_t LineMode::chrome_height(tui::Size s) const {
  if (editor.buffer.empty()) return 4;
  return static_cast<std::uint16_t>(ch::editor_rows(editor, s.cols) + 3);
}

void LineMode::redraw_line() {
  std::string s;
  ch::draw_editor_line(s, editor, palette, mode_label(), io_.size());
  out(s);
  draw_under_palette(false);
}

void LineMode::redraw_chrome() {
  chrome_shown_ = true;
  const tui::Size size = io_.size();
  std::string s;
  ch::redraw_with_size(s, editor, palette, mode_label(), size.cols, size.rows);
  out(s);
  draw_under_palette(true);  // the chrome was drawn over its rows
}

void LineMode::draw_under_palette(bool force) {
  if (!under_palette || !chrome_shown_) return;
  const auto [col, offset] = ch::cursor_pos(editor, io_.size().cols);
  const bool shown = under_palette->draw(
      editor.buffer, col, static_cast<std::uint16_t>(editor.prompt_row + offset), force);
  const bool left = under_shown_ && !shown;
  // Stored before redraw_chrome, which calls back into this method: the nested call then finds no
  // palette that has just left, so the recursion stops after one level.
  under_shown_ = shown;
  // Its rows held the chrome's separator and status bar: they come back once it is gone.
  if (left) redraw_chrome();
}

// Inserts whole UTF-8 characters: bytes of the form 10xxxxxx stay with the byte before them. For
// "é", C3 A9, j moves from 1 to 2 and both bytes go in with one call.
void LineMode::handle_text_insert(std::string_view text) {
  palette.selected.reset();
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i + 1;
    while (j < text.size() && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    editor.insert_str(text.substr(i, j - i));
    i = j;
  }
  redraw_line();
}

void LineMode::handle_paste(std::string_view text) {
  palette.selected.reset();
  editor.insert_str(paste::normalize(text));
  redraw_line();
}

void LineMode::handle_home() {
  editor.cursor = 0;
  std::string s;
  ch::move_to(s, ch::margin(editor), editor.prompt_row);
  out(s);
}

void LineMode::handle_end() {
  editor.cursor = editor.buffer.size();
  sync_cursor();
}

void LineMode::handle_left() {
  editor.move_left();
  sync_cursor();
}

void LineMode::handle_right() {
  editor.move_right();
  sync_cursor();
}

// Moves only the terminal cursor and redraws no text. The offset counts rows below the prompt row,
// so prompt row 20 with offset 1 gives row 21.
void LineMode::sync_cursor() {
  const auto [col, offset] = ch::cursor_pos(editor, io_.size().cols);
  std::string s;
  ch::move_to(s, col, static_cast<std::uint16_t>(editor.prompt_row + offset));
  out(s);
}

bool LineMode::move_palette_selection(bool up) {
  if (under_palette && under_shown_) {
    const auto [col, offset] = ch::cursor_pos(editor, io_.size().cols);
    if (under_palette->move(up, editor.buffer, col,
                            static_cast<std::uint16_t>(editor.prompt_row + offset)))
      return true;
  }
  // The selection wraps at both ends. With three entries, Up from none or from 0 selects 2, and
  // Down from none or from 2 selects 0. The check for empty entries keeps n - 1 from underflowing.
  if (palette.open && !palette.entries.empty()) {
    const std::size_t n = palette.entries.size();
    if (up)
      palette.selected =
          !palette.selected || *palette.selected == 0 ? n - 1 : *palette.selected - 1;
    else
      palette.selected =
          !palette.selected || *palette.selected + 1 >= n ? 0 : *palette.selected + 1;
    palette.redraw = true;
    std::string s;
    ch::position_cursor_and_draw_palette(s, editor, io_.size().cols, palette);
    out(s);
    sync_cursor();
    return true;
  }
  return false;
}

// An open palette has first claim on the key; history moves only when no palette took it. The
// whole chrome is redrawn because the recalled text may fill a different number of rows.
void LineMode::handle_up() {
  if (move_palette_selection(true)) return;
  editor.history_prev();
  redraw_chrome();
}

void LineMode::handle_down() {
  if (move_palette_selection(false)) return;
  editor.history_next();
  redraw_chrome();
}

void LineMode::handle_ctrl_c() {
  palette.close();
  const tui::Size size = io_.size();
  // Measured before the buffer is cleared. On 24 rows, text on three rows gives height 6 and
  // clears from row 18; measured afterwards it would be 4, leaving rows 18 and 19 uncleared.
  const std::uint16_t h = chrome_height(size);
  editor.buffer.clear();
  editor.cursor = 0;
  editor.history_pos.reset();
  editor.indent = true;
  editor.interrupted = false;
  std::string s;
  const std::uint16_t top = size.rows > h ? static_cast<std::uint16_t>(size.rows - h) : 0;
  for (std::uint32_t row = top; row < size.rows; ++row) {
    ch::move_to(s, 0, static_cast<std::uint16_t>(row));
    s += "\x1b[2K";
  }
  ch::move_to(s, 0, top);
  s += "\r\n^C\r\n";
  s += ch::kPrompt;
  out(s);
  redraw_chrome();
}

Flow LineMode::handle_ctrl_d() {
  restore_terminal();
  return Flow::End;
}

void LineMode::handle_ctrl_o() {
  // Does nothing when there is no turn display to expand.
  if (auto& display = engine_.last_turn_display()) {
    display->toggle_expand();
    display->reprint();
  }
}

bool LineMode::handle_palette_selection() {
  if (under_palette && under_shown_) {
    if (auto name = under_palette->take_selection()) {
      editor.set(*name);
      redraw_chrome();
      return true;
    }
  }
  // The index is checked against the current entries, since the list may have become shorter than
  // the selection. False lets Enter go on to submit the line.
  if (!palette.selected || *palette.selected >= palette.entries.size()) return false;
  editor.set(palette.entries[*palette.selected].name);
  palette.close();
  palette.selected.reset();
  redraw_chrome();
  return true;
}

// The buffer must not be empty; handle_enter checks that it ends in a backslash. The backslash
// itself becomes the line feed, so the text keeps its length.
void LineMode::handle_line_continuation() {
  editor.buffer.back() = '\n';
  editor.cursor = editor.buffer.size();
  palette.close();
  out("\r\n  ... ");
}

// Must run before the editor's text is committed, because the height comes from the buffer. On 24
// rows an empty line clears rows 20 to 23, then row 19, where the cursor stays for the output that
// follows.
void LineMode::clear_chrome_for_submit() {
  const tui::Size size = io_.size();
  const std::uint16_t h = chrome_height(size);
  const std::uint16_t top = size.rows > h ? static_cast<std::uint16_t>(size.rows - h) : 0;
  std::string s;
  for (std::uint32_t row = top; row < size.rows; ++row) {
    ch::move_to(s, 0, static_cast<std::uint16_t>(row));
    s += "\x1b[2K";
  }
  const std::uint16_t above = top > 0 ? static_cast<std::uint16_t>(top - 1) : 0;
  ch::move_to(s, 0, above);
  s += "\x1b[2K";
  out(s);
  chrome_shown_ = false;
}

void LineMode::restore_ui_after_submit(bool interrupted) {
  terminal_taken_ = true;
  chrome_shown_ = true;
  io_.enter_raw();
  out("\x1b[?2004h");
  if (interrupted) out("\r\n\x1b[2mInterrupted · What should Vesk do instead?\x1b[0m");
  const tui::Size size = io_.size();
  // On 24 rows top is 20: separator at 20, prompt at 21, separator at 22, status bar at 23. A
  // terminal of three rows or fewer starts at row 0.
  const std::uint16_t top = size.rows > 3 ? static_cast<std::uint16_t>(size.rows - 4) : 0;
  editor.prompt_row = static_cast<std::uint16_t>(top + 1);
  std::string s;
  for (std::uint32_t row = top; row < size.rows; ++row) {
    ch::move_to(s, 0, static_cast<std::uint16_t>(row));
    s += "\x1b[2K";
  }
  ch::set_scroll_region(s, size.rows, 4);
  const std::string_view prompt = editor.indent ? ch::kIndentedPrompt : ch::kPrompt;
  ch::draw_separator_line(s, size.cols, top, ch::kSeparator, false);
  ch::move_to(s, 0, static_cast<std::uint16_t>(top + 1));
  s += prompt;
  ch::draw_separator_line(s, size.cols, static_cast<std::uint16_t>(top + 2), ch::kSeparator, false);
  ch::draw_status_bar(s, static_cast<std::uint16_t>(top + 3), size.cols, mode_label(),
                      editor.interrupted);
  s += "\x1b[0m";
  // The prompt is written again so that the cursor ends up right after it, not at the end of the
  // status bar.
  ch::move_to(s, 0, static_cast<std::uint16_t>(top + 1));
  s += prompt;
  out(s);
}

Result<Flow> LineMode::handle_enter() {
  // The first Enter on a selected entry only puts its name into the editor; since the selection is
  // dropped, the next one submits it.
  if (handle_palette_selection()) return Flow::Continue;
  if (!editor.buffer.empty() && editor.buffer.back() == '\\') {
    handle_line_continuation();
    return Flow::Continue;
  }
  palette.close();
  under_shown_ = false;  // the chrome's rows, its own among them, are cleared next
  clear_chrome_for_submit();
  const std::string text = editor.commit();
  if (text.empty()) {
    restore_ui_after_submit(false);
    return Flow::Continue;
  }
  if (text.starts_with('/')) {
    std::string s;
    ch::reset_scroll_region(s);
    out(s);
    // The command runs with normal scrolling and raw mode off, so it can print and read lines as
    // an ordinary program does; restore_ui_after_submit takes both back.
    io_.leave_raw();
    // Without a runner the result is false: the line is dropped and the session continues.
    auto r = commands_ ? commands_(text) : Result<bool>(false);
    if (!r) return fail(std::move(r.error()));
    if (*r) return Flow::End;
    // The output ran on the whole screen; its last lines must not stay where the chrome goes,
    // nor on the row above it, which the next submission clears.
    out("\r\n\r\n\r\n\r\n");
    restore_ui_after_submit(false);
    return Flow::Continue;
  }
  // The snapshot comes before the prompt is added, so it cannot include that prompt.
  session_.take_snapshot();
  session_.push_user(text);
  {
    std::string s;
    const tui::Size size = io_.size();
    ch::print_submitted_prompt(s, text, size.cols);
    out(s);
  }
  // While this is set, the reader turns Ctrl+C into an interrupt. It is cleared as soon as the
  // turn returns, error or not, so that the key reaches the editor again at the prompt.
  input::thread::set_turn_running(true);
  auto turn = engine_.run_turn(session_);
  input::thread::set_turn_running(false);
  if (!turn) {
    // The turn's own output may end mid-line; the error starts on a line of its own.
    out("\r\n");
    ui::error::print_error(turn.error());
  }
  // A failed save must not end the session; the next prompt saves again.
  if (auto dir = session::sessions_dir()) (void)session::save_to_dir(session_, *dir);
  // Read once, so the prompt's indent, the status bar and the interruption message all agree on
  // how the turn ended.
  const bool interrupted = engine_.interrupted();
  editor.indent = !interrupted;
  editor.interrupted = interrupted;
  restore_ui_after_submit(interrupted);
  return Flow::Continue;
}

void LineMode::restore_terminal() {
  palette.close();
  // A second call, such as one after Ctrl+D has already restored the terminal, stops here and
  // writes nothing.
  if (!terminal_taken_) return;
  terminal_taken_ = false;
  std::string s;
  ch::reset_scroll_region(s);
  if (chrome_shown_) {
    // The shell continues where the chrome was, with nothing of it left below.
    ch::move_to(s, 0,
                editor.prompt_row > 0 ? static_cast<std::uint16_t>(editor.prompt_row - 1) : 0);
    s += "\x1b[J";
    chrome_shown_ = false;
  }
  s += "\x1b[?2004l";
  out(s);
  io_.leave_raw();
}

}  // namespace vesk::repl::handlers
