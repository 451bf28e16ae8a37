// `vesk dev`: the development build runs in this process's place, in its foreground.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "vesk/app/aux_commands.h"

extern char** environ;

namespace vesk::app::dev_proxy {

Result<void> handle(const std::vector<std::string>& args) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "VESK_DEV=", 9) != 0) env_store.emplace_back(*e);
  env_store.emplace_back("VESK_DEV=1");
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = {"vesk-dev"};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Same process group and the same streams: the child owns the terminal as this process did.
  std::cout.flush();
  std::fflush(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "vesk-dev", nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0)
    return fail(Error::cli(fmt::format(
        "failed to execute vesk-dev: {}\nHint: build it first with './build.command dev'",
        Error::io(rc).message())));
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) break;
    if (errno == EINTR) continue;
    return fail(
        Error::cli(fmt::format("failed to wait for vesk-dev: {}", Error::io(errno).message())));
  }
  int code = 0;
  if (WIFEXITED(status))
    code = WEXITSTATUS(status);
  else
    code = 1;  // ended by a signal: no code of its own, still a failure
  if (code != 0) {
    std::cout.flush();
    std::cerr.flush();
    std::exit(code);
  }
  return {};
}

}  // namespace vesk::app::dev_proxy
