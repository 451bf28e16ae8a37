// The staging cache on the internal disk: a model directory is copied there, proved complete by
// a manifest of sizes and sampled digests, and served from the cache entry. Older entries make
// room when the disk is short, never the served one nor one a running server has open.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::raziduvo::ssd_stage {

namespace manifest {
namespace entry {
struct FileEntry {
  std::string rel_path;
  std::uint64_t size = 0;
  std::string digest;
  bool operator==(const FileEntry&) const = default;
};
// SHA-256 over the size (8 bytes, little-endian) and the whole file up to 128 KiB, else its
// first and last 64 KiB.
Result<std::string> sample_digest(const std::filesystem::path& path, std::uint64_t size);
}  // namespace entry
namespace build {
struct Manifest {
  std::vector<entry::FileEntry> entries;  // by rel_path
  std::uint64_t total_bytes = 0;
};
// Every regular file under the directory; links are skipped.
Result<Manifest> build(const std::filesystem::path& root);
}  // namespace build
namespace required {
// config.json at the top, some weights, and no empty payload file.
Result<void> check(const build::Manifest& m);
}  // namespace required
}  // namespace manifest

namespace paths {
namespace cache_root {
std::filesystem::path cache_root();
}
namespace staging_root {
std::filesystem::path staging_root();
}
namespace entry_name {
// The last component, "-" and 8 hex digits of the canonical path's folded FNV-1a hash.
std::string entry_name(const std::filesystem::path& model);
}  // namespace entry_name
namespace entry_dir {
std::filesystem::path entry_dir(const std::filesystem::path& model);
}
}  // namespace paths

namespace verify {
Result<void> verify(const std::filesystem::path& dir, const manifest::build::Manifest& expected);
}

namespace evict::candidate {
struct Candidate {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::filesystem::file_time_type newest_mtime;
};
}  // namespace evict::candidate
namespace evict::candidates {
// Unprotected entries of the cache, least recently modified first.
std::vector<candidate::Candidate> candidates(const std::filesystem::path& cache_root);
}  // namespace evict::candidates

namespace reclaim {
namespace reclaimed {
struct Reclaimed {
  std::vector<std::filesystem::path> removed;
  std::uint64_t freed_bytes = 0;
};
}  // namespace reclaimed
namespace guard {
// The canonical entry path, or why it must stay.
Result<std::filesystem::path> approve(const std::filesystem::path& cache_root,
                                      const std::filesystem::path& candidate);
}  // namespace guard
namespace reclaim {
// Removes entries, oldest first, until `need` plus the margin is free.
Result<reclaimed::Reclaimed> reclaim(const std::filesystem::path& cache_root, std::uint64_t need);
}  // namespace reclaim
}  // namespace reclaim

namespace pin::protected_ {
// The entries holding the served model and the models running servers were started with.
std::set<std::filesystem::path> protected_entries(const std::filesystem::path& cache_root);
}  // namespace pin::protected_

namespace server {
namespace model_arg_of {
// The path after "--model" in a model server's command line.
std::optional<std::string> model_arg_of(std::string_view line);
}  // namespace model_arg_of
namespace in_use_model_dirs {
std::vector<std::filesystem::path> in_use_model_dirs();
}  // namespace in_use_model_dirs
}  // namespace server

namespace stage::stage {
// The verified cache entry holding a copy of `src`.
Result<std::filesystem::path> stage(const std::filesystem::path& src);
}  // namespace stage::stage

}  // namespace vesk::raziduvo::ssd_stage
