// The code map: a flat digest of a project's directory tree, cached per project under
// ~/.vesk/codemaps/<project>/ and rebuilt when the project's root marker moves.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::codemap {

template <class T>
using Res = std::expected<T, std::string>;

struct TreeEntry {
  std::string kind;  // "file" or "dir"
  std::string name;
  std::string path;  // relative to the root, "/"-joined
  std::uint64_t depth = 0;
  std::optional<std::uint64_t> size;         // files
  std::optional<std::uint64_t> child_count;  // directories
  bool operator==(const TreeEntry&) const = default;
};

struct FileTreeDigest {
  std::vector<TreeEntry> entries;
  bool operator==(const FileTreeDigest&) const = default;
};

struct CodemapMeta {
  std::string built_at;  // whole seconds since the epoch, as text
  std::string root_marker;
  std::uint64_t entry_count = 0;
  bool operator==(const CodemapMeta&) const = default;
};

inline constexpr std::uint64_t kMaxDepth = 8;
inline constexpr std::size_t kMaxEntries = 2000;

namespace paths {
// The last component of the root as it is; "unknown" when there is none or it is not UTF-8.
std::string project_name(const std::filesystem::path& root);
// ~/.vesk/codemaps/<project> (./.vesk/... without a home directory).
std::filesystem::path codemap_dir(const std::filesystem::path& root);
Res<std::filesystem::path> ensure_dir(const std::filesystem::path& root);
std::filesystem::path file_tree_path(const std::filesystem::path& root);
std::filesystem::path meta_path(const std::filesystem::path& root);
}  // namespace paths

namespace cache {
std::string tree_to_toml(const FileTreeDigest& digest);
std::string meta_to_toml(const CodemapMeta& meta);
// Absent on any failure: the files are only ever a cache.
std::optional<FileTreeDigest> parse_file_tree(const std::string& text);
std::optional<CodemapMeta> parse_meta(const std::string& text);

Res<void> save_file_tree(const std::filesystem::path& root, const FileTreeDigest& digest);
std::optional<FileTreeDigest> load_file_tree(const std::filesystem::path& root);
Res<void> save_meta(const std::filesystem::path& root, const CodemapMeta& meta);
std::optional<CodemapMeta> load_meta(const std::filesystem::path& root);
// The commit HEAD names in the root's repository, else "mtime:" and the root's modification
// time in seconds (0 when unreadable).
std::string root_marker(const std::filesystem::path& root);
bool is_stale(const std::filesystem::path& root);
}  // namespace cache

namespace build {
// Depth first, siblings in byte order of their names, dot names skipped with their subtrees,
// links never followed; at most 8 levels and 2000 entries.
void walk_dir(const std::filesystem::path& dir, const std::string& prefix, std::uint64_t depth,
              std::vector<TreeEntry>& out);
// Walks the root and saves the tree, then the meta.
Res<FileTreeDigest> build_file_tree(const std::filesystem::path& root);
}  // namespace build

}  // namespace vesk::codemap
