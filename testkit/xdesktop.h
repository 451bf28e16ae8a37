// A private X server for desktop tests, and logging windows to drive on it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testkit {

// Xvfb (1024x768, 24 bits) on a display it picks itself among the free ones, killed on
// destruction. DISPLAY is left as it is.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // False when Xvfb is not installed or did not report a display.
  bool ok() const { return !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One run of testkit/x11_log_window.py on `display`: one window per title, the first with its
// top-left corner at (x, y) and WM_CLASS (`name`, `name` with its first letter capitalised), the
// next ones 240 pixels further down each, of the same class and the instance `name` followed by
// 1, 2, ...; every key and click they receive is logged to `dir`/`name`.log. Killed on
// destruction.
class LogWindow {
 public:
  LogWindow(const std::string& display, const std::string& name, std::vector<std::string> titles,
            const std::filesystem::path& dir, int x = 40, int y = 40);
  ~LogWindow();
  LogWindow(const LogWindow&) = delete;
  LogWindow& operator=(const LogWindow&) = delete;

  // Waits until all windows are shown; false when the program ended or took too long.
  bool wait_ready();
  pid_t pid() const { return pid_; }
  // The X ids of its windows, in title order (known once ready).
  const std::vector<unsigned long>& windows() const { return windows_; }
  // The logged "key" and "click" events so far.
  std::vector<nlohmann::json> events() const;
  // The keysyms of the logged keys, "ctrl+" before those typed with Control held.
  std::vector<std::string> keys() const;
  // The characters of the logged keys typed without Control, joined.
  std::string typed() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
  std::vector<unsigned long> windows_;
};

}  // namespace testkit
