// The X11 desktop as the "osascript" backend sees it: whether there is one, the one runner for
// the X programs it uses (xwininfo, xprop, xdotool, import), and what it learns of an
// application from its windows. An application is named by the WM_CLASS of its top-level
// windows, instance or class, ASCII case ignored; its bundle identifier is the class.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::computer::desktop {

// The outside programs the desktop is driven with, and the Debian package that brings each.
struct Program {
  std::string_view name;
  std::string_view package;
  std::string_view use;
};
inline constexpr Program kPrograms[] = {
    {"xdotool", "xdotool", "input and focus"},
    {"xwininfo", "x11-utils", "window lookup"},
    {"xprop", "x11-utils", "window properties"},
    {"import", "imagemagick", "screenshots"},
};

// The program's path on PATH, if it is there and executable.
std::optional<std::string> find_on_path(std::string_view program);

// "{program} not found on PATH (install the Debian package {package})", with the package of
// kPrograms when it lists the program.
std::string missing_program(std::string_view program);

// Success when DISPLAY is set and xdotool is found on PATH; otherwise one line such as
// "no desktop: DISPLAY is not set" naming everything that is missing.
std::expected<void, std::string> desktop_available();

// Runs `argv` (argv[0] looked up on PATH, no shell) to its end with an empty standard input.
// Exit status 0 gives standard output, decoded as UTF-8 with bad bytes replaced and white space
// trimmed; another status gives standard error treated the same way as the message ("{program}
// failed with {status}" when it is empty); a program that cannot be started gives
// "run {program}: {reason}".
std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv);

// One top-level window of the application as listed by `xwininfo -root -tree`.
struct Window {
  unsigned long id = 0;
  std::string instance;
  std::string klass;
};

// The windows whose WM_CLASS instance or class equals `app` (ASCII case ignored), in the order
// xwininfo lists them; "process not found: {app}" when there is none.
struct AppWindows {
  std::vector<Window> all;
  std::vector<Window> viewable;  // the mapped ones, in the same order
  // The window actions go to: the first viewable one, else the first one.
  const Window& target() const { return viewable.empty() ? all.front() : viewable.front(); }
};
std::expected<AppWindows, std::string> find_app(const std::string& app);

// "0x..." as xdotool and xprop take a window id.
std::string window_arg(unsigned long id);

namespace detail {
// The windows of `xwininfo -root -tree` output that carry a WM_CLASS, in listed order.
std::vector<Window> parse_tree(std::string_view out);

// What `xprop -id W -f WM_CLASS 8x -f WM_NAME 8x -f _NET_WM_NAME 8x -f _NET_WM_PID 32c
// _NET_WM_PID WM_CLASS _NET_WM_NAME WM_NAME` prints, read back.
struct WindowProps {
  std::optional<std::string> title;  // _NET_WM_NAME, else WM_NAME
  std::optional<std::uint32_t> pid;  // none unless one plain decimal number
  std::optional<std::string> instance;
  std::optional<std::string> klass;
};
WindowProps parse_props(std::string_view out);

// A window's pid text read as an unsigned 32-bit decimal number, an optional leading '+'
// allowed and nothing else around it.
std::optional<std::uint32_t> parse_pid(std::string_view text);

// True when `a` equals `b` with ASCII letters compared without case.
bool ascii_iequals(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace vesk::computer::desktop

namespace vesk::computer::inspect {

// What is known of one application.
struct AppState {
  // Titles of its mapped windows, each split at '|', trimmed, empty parts left out.
  std::vector<std::string> windows;
  std::optional<std::string> bundle_id;
  std::optional<std::uint32_t> pid;
  bool frontmost = false;  // one of its windows has the input focus
};

std::expected<AppState, std::string> inspect_app(const std::string& app);

}  // namespace vesk::computer::inspect

namespace vesk::computer::osascript {

// The application's WM_CLASS class, or "process not found: {app}" (or the runner's failure).
std::expected<std::string, std::string> bundle_id(const std::string& app);

}  // namespace vesk::computer::osascript

namespace vesk::computer::list_apps {

// Refused by `desktop_available` first; then an array of {"frontmost", "name", "pid"}, one per
// WM_CLASS class with a mapped window, in the order xwininfo lists the classes. "pid" is null
// when no mapped window of the class gives one.
std::expected<nlohmann::json, std::string> list_apps();

}  // namespace vesk::computer::list_apps

namespace vesk::computer::screenshot {

// Writes the whole screen as PNG to ~/.vesk/computer-screenshots/{app}-{ms}.png, the name with
// every character other than an ASCII letter or digit made a hyphen; gives the path.
std::expected<std::string, std::string> capture_screenshot(const std::string& app);

}  // namespace vesk::computer::screenshot
