// Running `curl` for the local Ollama model list and the reachability probes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vesk::app::switch_commands {

struct CurlResult {
  int exit_code = -1;  // -1 when curl ended by a signal
  std::string out;
};

// `curl` with these arguments; none when it cannot be started.
std::optional<CurlResult> run_curl(const std::vector<std::string>& args);

// The `name` texts of the `models` array of an /api/tags reply; empty for anything else.
std::vector<std::string> ollama_model_names(const std::string& reply);

inline constexpr const char* kOllamaTags = "http://localhost:11434/api/tags";

}  // namespace vesk::app::switch_commands
