// Output capture through descriptor duplication onto an unnamed temporary file.
#include "vesk/repl/term/capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace vesk::repl::term {

namespace {

// Points descriptors 1 and 2 at a temporary file while a capture lives, then hands back what was
// written there. start saves duplicates of both descriptors; put_back, reached from finish or the
// destructor, restores them at most once. This atomic publishes the saved standard error, -1 with
// no capture active, so a signal handler can reach the real stream through crash_stderr_fd.
std::atomic<int> capture_saved_err{-1};

int make_temp_file() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // File systems without O_TMPFILE: a named file, unlinked at once, is gone once closed too.
  std::string tmpl = dir + "/vesk-capture-XXXXXX";
  fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) unlink(tmpl.c_str());
  return fd;
}

void flush_std() {
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

int crash_stderr_fd() {
  int fd = capture_saved_err.load();
  return fd >= 0 ? fd : STDERR_FILENO;
}

std::optional<StdoutCapture> StdoutCapture::start() {
  flush_std();
  int file = make_temp_file();
  if (file < 0) return std::nullopt;
  // The copies get numbers from 3 up, so the dup2 calls below cannot overwrite them.
  int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  int err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  // Standard output may already be redirected when the second dup2 fails, so each copy that exists
  // is put back.
  if (out < 0 || err < 0 || dup2(file, STDOUT_FILENO) < 0 || dup2(file, STDERR_FILENO) < 0) {
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      close(out);
    }
    if (err >= 0) {
      dup2(err, STDERR_FILENO);
      close(err);
    }
    close(file);
    return std::nullopt;
  }
  StdoutCapture c(out, err, file);
  // Keeping the outer capture's value lets nested captures unwind, provided they end in reverse
  // order.
  c.previous_crash_err_ = capture_saved_err.exchange(err);
  return c;
}

StdoutCapture::StdoutCapture(StdoutCapture&& o) noexcept
    : saved_out_(o.saved_out_),
      saved_err_(o.saved_err_),
      file_(o.file_),
      previous_crash_err_(o.previous_crash_err_) {
  // With -1 everywhere, the moved-from object's destructor neither restores nor closes anything.
  o.saved_out_ = o.saved_err_ = o.file_ = -1;
}

void StdoutCapture::put_back() {
  if (saved_out_ < 0) return;
  flush_std();
  // The crash line may go to descriptor 2 again before the saved copy is closed.
  capture_saved_err.store(previous_crash_err_);
  dup2(saved_out_, STDOUT_FILENO);
  dup2(saved_err_, STDERR_FILENO);
  close(saved_out_);
  close(saved_err_);
  saved_out_ = saved_err_ = -1;
}

std::string StdoutCapture::finish() && {
  put_back();
  std::string text;
  if (file_ < 0) return text;
  // The duplicates share one file offset, which the writes left at the end.
  if (lseek(file_, 0, SEEK_SET) == 0) {
    char buf[8192];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
  }
  close(file_);
  file_ = -1;
  return text;
}

StdoutCapture::~StdoutCapture() {
  put_back();
  if (file_ >= 0) close(file_);
}

}  // namespace vesk::repl::term
