// The per-user cache of skill descriptions, keyed by skill name and checked against the
// modification time of the skill's SKILL.md, so that unchanged skills are not parsed again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vesk::skills {

struct CacheEntry {
  std::uint64_t mtime = 0;  // whole seconds since the Unix epoch
  std::string description;
  bool operator==(const CacheEntry&) const = default;
};

using DescriptionCache = std::map<std::string, CacheEntry>;

namespace cache {

// ~/.vesk/skills-cache.toml; none without a home directory.
std::optional<std::filesystem::path> cache_path();

// The cached entries; empty when the file is missing, unreadable, not TOML or holds any entry
// that lacks a field or has one of the wrong type.
DescriptionCache load_toml_cache();

// Rewrites the file in place with every entry; creates no directory and ignores failures.
void save_toml_cache(const DescriptionCache& cache);

// The file's modification time in whole seconds (links followed); none when its metadata
// cannot be read or the time lies before the epoch.
std::optional<std::uint64_t> mtime_secs(const std::filesystem::path& path);

void invalidate_skill(DescriptionCache& cache, const std::string& name);

}  // namespace cache
}  // namespace vesk::skills
