// Starting a program under test as a child process whose output is kept for the test's log.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

// Starts `argv` with exactly `env` as a child that the kernel kills should this process die
// first: standard input from /dev/null, standard output and error written to `dir`/out and
// `dir`/err, `dir` its working directory. Returns the child's pid, -1 when fork fails.
pid_t spawn_logged(std::vector<std::string> argv, std::vector<std::string> env,
                   const std::filesystem::path& dir);

}  // namespace testkit
