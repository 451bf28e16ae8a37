// The terminal control layer on Linux: each command is an escape sequence written straight to a
// terminal descriptor (nothing is buffered, so every command is flushed as it goes), raw mode
// through termios, the window size and its change signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "vesk/tui/terminal.h"

namespace vesk::tui::control {

// The sequences, for callers that must write them without building anything (a signal handler).
inline constexpr std::string_view kEnterAlternateScreen = "\x1b[?1049h";
inline constexpr std::string_view kLeaveAlternateScreen = "\x1b[?1049l";
inline constexpr std::string_view kEnableBracketedPaste = "\x1b[?2004h";
inline constexpr std::string_view kDisableBracketedPaste = "\x1b[?2004l";
// Button presses and releases, motion while a button is held, reported in the SGR form.
inline constexpr std::string_view kEnableMouseCapture = "\x1b[?1000h\x1b[?1002h\x1b[?1006h";
inline constexpr std::string_view kDisableMouseCapture = "\x1b[?1006l\x1b[?1002l\x1b[?1000l";
// Only the flag that asks for escape codes to be disambiguated (1).
inline constexpr std::string_view kPushKeyboardFlags = "\x1b[>1u";
inline constexpr std::string_view kPopKeyboardFlags = "\x1b[<u";
inline constexpr std::string_view kClearScreen = "\x1b[2J";
inline constexpr std::string_view kClearScrollback = "\x1b[3J";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kResetScrollRegion = "\x1b[r";

// Writes every byte of `bytes` to `fd`.
std::error_code write_all(int fd, std::string_view bytes);

std::error_code enter_alternate_screen(int fd);
std::error_code leave_alternate_screen(int fd);
std::error_code enable_bracketed_paste(int fd);
std::error_code disable_bracketed_paste(int fd);
std::error_code enable_mouse_capture(int fd);
std::error_code disable_mouse_capture(int fd);
std::error_code push_keyboard_flags(int fd);
std::error_code pop_keyboard_flags(int fd);
std::error_code clear_screen(int fd);
std::error_code clear_scrollback(int fd);
// Rows counted from 0, `bottom` inclusive.
std::error_code set_scroll_region(int fd, std::uint16_t top, std::uint16_t bottom);
std::error_code reset_scroll_region(int fd);
// Column and row counted from 0.
std::error_code move_cursor(int fd, std::uint16_t col, std::uint16_t row);
std::error_code show_cursor(int fd);
std::error_code hide_cursor(int fd);

// Raw mode: the terminal's state before the first enable is kept, and disable puts it back.
// Both are repeatable; disable without an enable does nothing.
std::error_code enable_raw_mode(int fd);
std::error_code disable_raw_mode();
bool raw_mode_enabled();
// For a signal handler: puts the saved state back with nothing but tcsetattr.
void disable_raw_mode_signal_safe();

std::optional<Size> size(int fd);

// A descriptor that becomes readable after each SIGWINCH (a byte per signal; read them off).
// The handler is installed at the first call.
int resize_notifier();

}  // namespace vesk::tui::control
