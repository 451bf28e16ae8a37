/*
 * Turns a model's answer into a Python script and lets the exit status of `python3` decide the
 * outcome. The code taken from the answer comes first and the task's test after it, so the
 * assertions find the function already defined. The script lives in a directory made for this one
 * run, and both are removed before the result is returned. A failure to set up the run gives
 * false, the same as a wrong answer.
 */
#include "vesk/eval/run_task.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "vesk/eval/extract.h"
#include "vesk/util/rt/process.h"

namespace vesk::eval::run_task {

namespace {

namespace fs = std::filesystem;

// A directory only this user can enter, under the temporary directory; empty on failure.
fs::path make_private_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string templ = (tmp / "vesk-eval-XXXXXX").string();
  // mkdtemp overwrites the six X characters in place, so `templ` must be a writable buffer and
  // holds the real name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return templ;
}

bool write_exclusive(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take fewer bytes than asked for; the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool run_script(const fs::path& script, std::chrono::nanoseconds bound) {
  rt::Command cmd;
  cmd.argv = {"python3", script.string()};
  cmd.in = rt::Stdio::Null;
  cmd.out = rt::Stdio::Inherit;
  cmd.err = rt::Stdio::Inherit;
  cmd.timeout = bound;
  cmd.kill_on_exit = true;
  auto out = rt::run(cmd);
  if (!out) return false;
  return !out->timed_out && out->status.success();
}

}  // namespace

bool run_passes_within(const EvalTask& task, std::string_view answer, std::string_view label,
                       std::chrono::nanoseconds bound) {
  const std::string code = extract::extract_code(answer);
  std::string script;
  // The 3 extra bytes are the newlines: two between code and test, one at the end.
  script.reserve(code.size() + task.test.size() + 3);
  script.append(code).append("\n\n").append(task.test).append("\n");

  const fs::path dir = make_private_dir();
  if (dir.empty()) return false;
  std::string name = "vesk-eval-";
  name.append(task.id).append("-").append(label).append(".py");
  const fs::path path = dir / name;

  bool passed = false;
  if (write_exclusive(path, script)) passed = run_script(path, bound);

  std::error_code ec;
  fs::remove(path, ec);
  fs::remove_all(dir, ec);
  return passed;
}

bool run_passes(const EvalTask& task, std::string_view answer, std::string_view label) {
  return run_passes_within(task, answer, label, kRunBound);
}

}  // namespace vesk::eval::run_task
