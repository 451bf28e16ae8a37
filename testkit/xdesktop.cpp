/*
 * Starts helper processes for desktop tests and reads back what they report: an X server that
 * passes its display number over a pipe, and a Python program that writes one JSON object per line
 * to a log file. The server's display string becomes the DISPLAY of the window program. Window ids
 * are filled in once wait_ready has seen the "ready" line, while the event readers go through the
 * log afresh on each call. Both destructors end and reap their child, so a server declared before
 * its windows goes after them.
 */
#include "testkit/xdesktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "testkit/child.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace testkit {

namespace {

// A pid of 0 or below means nothing was started; given to kill, -1 would signal every process the
// caller may signal. The wait blocks until the child is gone, so no zombie stays.
void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

Xvfb::Xvfb() {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the parent pid has already changed and the child leaves by itself.
    if (::getppid() != parent) ::_exit(126);
    ::close(fds[0]);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    // pipe() leaves the descriptor open across exec, so Xvfb can write to it under this number.
    const std::string fd = std::to_string(fds[1]);
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
            "-nolisten", "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // Reads up to the newline, so "99\n" becomes ":99". With the write end closed in this process, a
  // child that exits without an answer gives end of file instead of a hang, and display_ stays
  // empty.
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() { end_child(pid_); }

LogWindow::LogWindow(const std::string& display, const std::string& name,
                     std::vector<std::string> titles, const std::filesystem::path& dir, int x,
                     int y)
    : log_(dir / (name + ".log")) {
  std::filesystem::create_directories(dir);
  // Empties a log left by an earlier run of the same name, whose "ready" line wait_ready would
  // otherwise accept.
  std::ofstream(log_).flush();
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (source_dir() / "testkit" / "x11_log_window.py").string(),
                                   name,
                                   log_.string(),
                                   std::to_string(x),
                                   std::to_string(y)};
  argv.insert(argv.end(), titles.begin(), titles.end());
  std::vector<std::string> env = {"DISPLAY=" + display, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
  const std::filesystem::path run_dir = dir / (name + ".run");
  std::filesystem::create_directories(run_dir);
  pid_ = spawn_logged(std::move(argv), std::move(env), run_dir);
}

LogWindow::~LogWindow() { end_child(pid_); }

bool LogWindow::wait_ready() {
  if (pid_ <= 0) return false;
  return eventually(
      [&] {
        std::ifstream in(log_);
        std::string line;
        while (std::getline(in, line)) {
          // Without exceptions, a line still being written parses to a discarded value, which is
          // no object; the next poll reads the file again from the start.
          const auto j = nlohmann::json::parse(line, nullptr, false);
          if (j.is_object() && j.value("event", "") == "ready") {
            windows_ = j["windows"].get<std::vector<unsigned long>>();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(20));
}

std::vector<nlohmann::json> LogWindow::events() const {
  std::vector<nlohmann::json> events;
  std::ifstream in(log_);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") != "ready") events.push_back(std::move(j));
  }
  return events;
}

std::vector<std::string> LogWindow::keys() const {
  std::vector<std::string> keys;
  for (const auto& e : events()) {
    if (e["event"] != "key") continue;
    keys.push_back((e["ctrl"].get<bool>() ? "ctrl+" : "") + e["keysym"].get<std::string>());
  }
  return keys;
}

std::string LogWindow::typed() const {
  std::string text;
  for (const auto& e : events()) {
    if (e["event"] == "key" && !e["ctrl"].get<bool>()) text += e["char"].get<std::string>();
  }
  return text;
}

}  // namespace testkit
