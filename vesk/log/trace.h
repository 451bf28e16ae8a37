// Ad-hoc development tracing: timestamped lines in ~/.vesk/logs/trace-<pid>.log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::trace {

// Appends "[+<ms, six wide>ms] <name> | <detail>"; the clock starts at the process's first
// call. Never fails.
void emit(std::string_view name, std::string_view detail);

// The line for an elapsed time.
std::string line(std::uint64_t elapsed_ms, std::string_view name, std::string_view detail);

}  // namespace vesk::trace
