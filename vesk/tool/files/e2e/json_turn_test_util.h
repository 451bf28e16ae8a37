// The one-shot JSON turn of the built program that the file tools' program tests run: its
// command against a scripted Messages API peer, and the tool results of its output.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vesk/util/rt/process.h"

namespace vesk::tool::files {

// `vesk -p anthropic -m claude-test --json --prompt {prompt}` in `cwd`, with HOME at `home`, the
// Messages API at `base_url` and none of the caller's provider settings.
inline rt::Command json_turn_command(const std::string& prompt, const std::filesystem::path& cwd,
                                     const std::filesystem::path& home,
                                     const std::string& base_url) {
  rt::Command cmd;
  cmd.argv = {(std::filesystem::path(QETA_BINARY_DIR) / "vesk").string(),
              "-p",
              "anthropic",
              "-m",
              "claude-test",
              "--json",
              "--prompt",
              prompt};
  cmd.cwd = cwd;
  for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "OLLAMA_HOST", "OPENAI_API_KEY",
                        "VESK_PROVIDER", "VESK_DEV", "VESK_SEARCH_BACKEND"})
    cmd.env.emplace_back(v, std::nullopt);
  cmd.env.emplace_back("HOME", home.string());
  cmd.env.emplace_back("ANTHROPIC_API_KEY", "test-key");
  cmd.env.emplace_back("ANTHROPIC_BASE_URL", base_url);
  cmd.timeout = std::chrono::seconds(60);
  return cmd;
}

// The "tool_result" objects of a `--json` output, in the order of the calls.
inline std::vector<nlohmann::json> tool_results(const std::string& out) {
  std::vector<nlohmann::json> results;
  for (std::size_t pos = 0; pos < out.size();) {
    const std::size_t nl = out.find('\n', pos);
    nlohmann::json line = nlohmann::json::parse(out.substr(pos, nl - pos), nullptr, false);
    if (line.is_object() && line["type"] == "tool_result") results.push_back(line);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return results;
}

}  // namespace vesk::tool::files
