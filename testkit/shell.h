// Running shell commands from tests that drive outside programs (tmux, git, diff).
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace testkit {

// Runs `cmd` under /bin/sh with stderr joined to stdout and returns what it printed; the wait
// status goes to `status` when given.
std::string run_shell(const std::string& cmd, int* status = nullptr);

// `s` as one single-quoted shell word.
std::string shell_quote(const std::string& s);

// Polls `cond` every 20 ms until it holds or `limit` passes; the last answer is returned.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace testkit
