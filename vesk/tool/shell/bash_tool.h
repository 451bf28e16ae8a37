// The `bash` tool: one shell command per call in the session's working directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vesk/tool/tool.h"

namespace vesk::tool::bash {

namespace schema {
nlohmann::json schema();
}  // namespace schema

namespace cap {
// VESK_BASH_MAX_BYTES (trimmed, an optional "+", decimal, not 0), else 100000.
std::size_t max_output_bytes();
// `text` cut at the last character boundary at or below `cap`, then "\n... (output truncated)";
// unchanged when it fits.
std::string apply(std::string text, std::size_t cap);
}  // namespace cap

namespace exitcode {
// "success", "no matches found", "files differ", or none.
std::optional<std::string_view> interpret(std::string_view command, std::int32_t code);
}  // namespace exitcode

namespace exec {
// Runs `command` through the shell with the time-out; `stop` (the call's) and the process-wide
// interrupt request end it early. Every run's processes are ended before this returns.
ToolOutput run_command(const std::filesystem::path& cwd, const std::string& command,
                       std::chrono::seconds timeout, std::stop_token stop = {});
}  // namespace exec

namespace run {
ToolOutput execute(const nlohmann::json& input, const std::filesystem::path& cwd,
                   std::stop_token stop = {});
// The seconds a foreground run may take.
std::chrono::seconds timeout_of(const nlohmann::json& input);
// The label of a background run.
std::string label_of(const nlohmann::json& input, std::string_view command);
}  // namespace run

// The sandbox's verdict on the command as sent and as rewritten; the stricter one.
PermissionDecision check_command(std::string_view command);

namespace bash_impl {
std::unique_ptr<Tool> factory();
}  // namespace bash_impl

}  // namespace vesk::tool::bash
