// Running the outside programs the local backend asks (runtime tools, `curl`): an argument
// vector through the process runner, never a shell; a program that cannot start is a failure.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vesk::provider::mlx::detail {

// True when the program started and exited with status 0; its streams are discarded.
bool exits_zero(std::vector<std::string> argv);

// The standard output of a program that exited with status 0 (standard error discarded).
std::optional<std::string> output_of(std::vector<std::string> argv);

// `curl -sS -m <secs> url`, its output parsed as one JSON value.
std::optional<nlohmann::json> curl_json(const std::string& url, int secs);

}  // namespace vesk::provider::mlx::detail
