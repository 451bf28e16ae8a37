// Running one answer against one task: the answer's code followed by the task's test, run by
// `python3`; the answer passes when the script exits with status 0.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vesk/eval/task.h"

namespace vesk::eval::run_task {

// How long a script may run before its process group is killed (the run then fails).
inline constexpr std::chrono::seconds kRunBound{10};

// The script is created exclusively (mode 0600) as "vesk-eval-{id}-{label}.py" in a private
// directory made for this run under the system's temporary directory, and removed with it
// afterwards. `python3` gets /dev/null as input and the caller's output streams. False when
// the script cannot be written, `python3` cannot start, exits with another status, or runs
// past the bound.
bool run_passes(const EvalTask& task, std::string_view answer, std::string_view label);

// The same with a bound of the caller's choosing.
bool run_passes_within(const EvalTask& task, std::string_view answer, std::string_view label,
                       std::chrono::nanoseconds bound);

}  // namespace vesk::eval::run_task
