// Collects what the process prints to standard output and standard error while a command runs
// under the full-screen interface.
#pragma once

#include <optional>
#include <string>

namespace vesk::repl::term {

class StdoutCapture {
 public:
  // Flushes standard output, then points descriptors 1 and 2 at a temporary file that the
  // system removes once it is closed. Nothing when the file cannot be made (nothing redirected).
  static std::optional<StdoutCapture> start();

  // Flushes, puts descriptors 1 and 2 back, and returns what was written in between (whatever
  // could be read).
  std::string finish() &&;

  StdoutCapture(StdoutCapture&& o) noexcept;
  StdoutCapture& operator=(StdoutCapture&&) = delete;
  StdoutCapture(const StdoutCapture&) = delete;
  // A capture dropped without finish still puts the descriptors back.
  ~StdoutCapture();

 private:
  StdoutCapture(int saved_out, int saved_err, int file)
      : saved_out_(saved_out), saved_err_(saved_err), file_(file) {}
  void put_back();

  int saved_out_ = -1;
  int saved_err_ = -1;
  int file_ = -1;
  int previous_crash_err_ = -1;
};

// Where a crash writes its one line for the user: the standard error that an active capture
// saved, else descriptor 2.
int crash_stderr_fd();

}  // namespace vesk::repl::term
