// Helpers of the event-log, hook and monitor tests: lines of a log with their time stamps
// masked, file modes, and outside programs (pgrep, unzip) run to their output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/util/rt/process.h"

namespace vesk::log::testing {

// The line with the digits of its "ts" member replaced by T.
inline std::string masked(std::string line) {
  const std::string key = "\"ts\":";
  const auto at = line.find(key);
  if (at == std::string::npos) return line;
  auto end = at + key.size();
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  return line.replace(at + key.size(), end - at - key.size(), "T");
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Standard output of a program that ran to success; empty otherwise.
inline std::string run_out(std::vector<std::string> argv) {
  rt::Command c;
  c.argv = std::move(argv);
  c.timeout = std::chrono::seconds(60);
  auto r = rt::run(c);
  return r && r->status.success() ? r->out : "";
}

// A word no other program on the machine carries in its command line: `stem`, this test
// process's id and a count. Start the processes a survivor check looks for under it
// (`exec -a MARKER ...`), never under a plain program name another program may also run.
inline std::string unique_marker(const std::string& stem) {
  static std::atomic<unsigned> count{0};
  return stem + std::to_string(::getpid()) + "x" + std::to_string(count.fetch_add(1));
}

// Whether a process whose command line holds `marker` (from unique_marker) is running.
inline bool pgrep_finds(const std::string& marker) {
  return !run_out({"pgrep", "-f", "--", marker}).empty();
}

}  // namespace vesk::log::testing
