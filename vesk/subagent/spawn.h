// Running a sub-agent inside this process: in the foreground (awaited), in the background
// (its result kept for /agents results), and many at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vesk/subagent/task.h"
#include "vesk/util/error.h"

namespace vesk::subagent {

namespace spawn::util {
// The current directory, "." when it cannot be read.
std::filesystem::path workdir();
// This process's executable (/proc/self/exe), "vesk" when it cannot be read.
std::string default_vesk_bin();
}  // namespace spawn::util

namespace spawn::foreground {
// One turn in a worktree of its own inside a repository; the (capped) answer, followed by a
// line naming the branch when the sub-agent's edits were committed there.
Result<std::string> spawn(const std::string& provider, const std::string& model,
                          std::uint64_t timeout_secs, const task::SubagentTask& task);
}  // namespace spawn::foreground

namespace spawn::background {
// Returns the session id at once; the run goes on in a detached task.
Result<std::string> spawn_background(const std::string& provider, const std::string& model,
                                     const task::SubagentTask& task, std::uint64_t timeout_secs);
}  // namespace spawn::background

namespace spawn_many {
struct MultiSpawn {
  std::string provider;  // "auto" asks the job router
  std::string model;
  task::SubagentTask task;
  std::uint64_t timeout_secs = 600;
};
using JobResult = Result<std::string>;

// "{label}#{position}".
std::string job_name(const MultiSpawn& job, std::size_t position);
// Every job at once; all are awaited (one failing stops none), results in job order.
std::vector<JobResult> spawn_many(const std::vector<MultiSpawn>& jobs);
// Each job started in the background, in order; session ids or errors in job order.
std::vector<Result<std::string>> spawn_many_background(const std::vector<MultiSpawn>& jobs);
}  // namespace spawn_many

namespace aggregate {
// Numbered <subagent_result> blocks, status "success" or "error"; texts as they are.
std::string fold_results(const std::vector<spawn_many::JobResult>& results);
}  // namespace aggregate

}  // namespace vesk::subagent
