// A copy of a file taken before it is overwritten, kept in ~/.vesk/backups.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vesk::util {

// ~/.vesk/backups, or ./.vesk/backups when the home directory is unknown.
std::filesystem::path backups_dir();

// Copies `path` to "<name>.<unix seconds>.bak" in the backups directory and returns the copy's
// path; returns no path when there is nothing to back up (the path cannot be examined). A name
// already taken (a second backup of the same file within one second) is never replaced: the
// copy gets "<name>.<seconds>.<n>.bak" with the smallest free n. Anything but a regular file
// (a directory, FIFO, device or socket) is refused without being opened for reading, so a FIFO
// without a writer cannot hang the caller: a directory with EISDIR, the rest with
// not_a_regular_file().
std::expected<std::optional<std::filesystem::path>, std::error_code> backup_file(
    const std::filesystem::path& path);

// "not a regular file (a device, FIFO or socket is never backed up or replaced)".
std::error_code not_a_regular_file();

namespace detail {
std::expected<std::optional<std::filesystem::path>, std::error_code> backup_file_at(
    const std::filesystem::path& path, const std::filesystem::path& dir, std::uint64_t secs);
}  // namespace detail

}  // namespace vesk::util
