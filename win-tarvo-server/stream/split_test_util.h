// A split killed with SIGKILL midway, for the tests of resumption and of what a half-written
// split directory gives a reader.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "win-tarvo-server/stream/checkpoint_shards.h"

namespace quon::sttest {

// Runs split_checkpoint in a child process and kills it once the "embed" group is complete, so
// that groups after it are missing. A split that ends before the kill lands (a slow machine) is
// thrown away and started again; false after five such tries.
inline bool split_killed_midway(const std::string& src, const std::string& out,
                                const LayerLayout& layout) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::filesystem::remove_all(out);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      try {
        split_checkpoint(src, out, layout);
      } catch (...) {
        _exit(2);
      }
      _exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(out + "/embed.safetensors.done") &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return true;
  }
  return false;
}

}  // namespace quon::sttest
