/*
 * Forks a child, points its standard streams at /dev/null and two log files, and executes the
 * program in the given directory; the caller gets the pid and has to wait for the child itself.
 */
#include "testkit/child.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace testkit {

pid_t spawn_logged(std::vector<std::string> argv, std::vector<std::string> env,
                   const std::filesystem::path& dir) {
  std::vector<char*> args, envp;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (dir / "out").string();
  const std::string err = (dir / "err").string();
  const std::string cwd = dir.string();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the test process has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took hold, no death signal will come, so the child leaves by
    // itself.
    if (getppid() != parent) _exit(126);
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // execve does no PATH search, and a relative program path is resolved after the chdir, against
    // `dir`.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace testkit
