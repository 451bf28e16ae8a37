// Operating-system helpers: home directory, shell choice, free space, process liveness and
// termination, and calendar parts of a Unix time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vesk::platform {

// The user's home directory from $HOME; absent when it is unset or empty, in which case the
// files under ~/.vesk are not used.
std::optional<std::filesystem::path> home_dir();

// The shell that runs shell command lines: $VESK_BASH when set and non-empty (not checked for
// existence), else "bash", to be looked up on PATH when it is started.
std::string bash_program();

// Bytes available to the calling user on the volume holding `path` (honours quotas and the
// blocks reserved for root).
std::expected<std::uint64_t, std::error_code> free_bytes(const std::filesystem::path& path);

// Sends SIGTERM to the process `pid`. A process that is already gone counts as success. Ids
// that do not name a single process (0, or too large for pid_t, which kill(2) would read as a
// process group) are never signalled and count as gone.
std::expected<void, std::error_code> terminate(std::uint32_t pid);

// True when a process with this id exists and has not ended, including one owned by another
// user (an ended child not yet reaped counts as gone).
bool pid_alive(std::uint32_t pid);

struct UtcParts {
  std::int64_t year;
  std::uint32_t month;   // 1..12
  std::uint32_t day;     // 1..31
  std::uint32_t hour;    // 0..23
  std::uint32_t minute;  // 0..59
  std::uint32_t second;  // 0..59
  bool operator==(const UtcParts&) const = default;
};

// Proleptic Gregorian calendar parts, in UTC, of whole seconds since the Unix epoch.
UtcParts utc_parts(std::uint64_t secs);

}  // namespace vesk::platform
