// The agent's side of the routing helper: a Python package in ~/.claude/skills/selvo that
// picks the provider, writes its settings into the provider environment file and prints its
// name, and that is told when a provider hit a limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::provider::auto_route::selvo {

inline constexpr std::string_view kSwitchedPrefix = "\xe2\x9c\x93 Switched vesk to ";
inline constexpr std::chrono::seconds kRouteTimeLimit{45};

struct ProcessOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs the helper's routing command; the chosen provider's name and the whole output.
Result<std::pair<std::string, std::string>> run_auto_route_with_output(bool next);
Result<std::string> run_auto_route(bool next);

// Runs `python3` with `args` in `dir`, standard input from nothing; past `limit` the child's
// whole group is killed.
Result<ProcessOutput> run_with_timeout(const std::filesystem::path& dir,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit);

// Tells the helper the provider is limited; every failure is ignored.
void mark_provider_limited(std::string_view name);

// A 429 answer, or a provider error that speaks of a rate limit or exhausted credit.
bool is_rate_limit(const Error& error);

// `name` as a Python string literal that no name can break out of.
std::string python_string_literal(std::string_view name);

// The routing command's time limit; tests shorten it.
std::chrono::milliseconds route_time_limit();
void set_route_time_limit(std::chrono::milliseconds limit);

}  // namespace vesk::provider::auto_route::selvo
