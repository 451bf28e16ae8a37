// `run --auto`: one task run without a user, framed by a status line and a result line, and
// the tombstone ~/.vesk/runs/<run id>.toml that records how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::engine {
class Engine;
}
namespace vesk::session {
class Session;
}

namespace vesk::run_auto {

namespace task {
// The task file's whole text; else the prompt when it is not blank; else all of `in` when that
// is not blank. Every failure is a Cli error.
Result<std::string> resolve(const std::optional<std::filesystem::path>& task_file,
                            const std::optional<std::string>& prompt, std::istream& in);
}  // namespace task

namespace emit {
// {"run_id":..,"status":..,"tombstone":..|null,"type":..} and a line feed.
std::string line(std::string_view type, std::string_view status, std::string_view run_id,
                 const std::optional<std::string>& tombstone);
void emit(std::ostream& out, std::string_view type, std::string_view status,
          std::string_view run_id, const std::optional<std::string>& tombstone);
}  // namespace emit

namespace tombstone {
// The first `max` characters (Unicode scalar values) of the text.
std::string truncate(std::string_view text, std::size_t max);
std::uint64_t epoch_secs();
// The task's first line with double quotes turned into apostrophes, cut to 200 characters,
// as the body of a TOML basic string.
std::string task_line(std::string_view task);
// The five-line record's text.
std::string text(std::string_view run_id, std::string_view status, std::int32_t exit_code,
                 std::uint64_t epoch, std::string_view task);
// Writes the record under ~/.vesk/runs (./.vesk/runs without a home) and returns its path.
Result<std::filesystem::path> write(std::string_view run_id, std::string_view status,
                                    std::int32_t exit_code, std::string_view task);
}  // namespace tombstone

// The whole run on a bootstrapped engine and session; the turn's result is the result.
Result<void> run(const std::optional<std::filesystem::path>& task_file,
                 const std::optional<std::string>& prompt, engine::Engine& engine,
                 session::Session& session, std::istream& in, std::ostream& out);

}  // namespace vesk::run_auto
