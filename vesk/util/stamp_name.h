// Internal to the backup and trash helpers: names made of a file name and a time stamp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vesk::util::detail {

// The final component of `path` as UTF-8 (invalid bytes replaced), or `fallback` when the path
// has none (empty, a root, or ending in "." or "..").
std::string leaf_name(const std::filesystem::path& path, const std::string& fallback);

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_seconds_now();

}  // namespace vesk::util::detail
