// Recall backends declared by manifests in <root>/backends: the notes ("local"), a full-text
// SQLite database ("fts") and an outside program ("command").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vesk/config/types.h"
#include "vesk/memory/store.h"

namespace vesk::memory::backends {

struct BackendManifest {
  std::string id;
  std::string type;
  bool enabled = false;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> paths;
  std::map<std::string, std::uint32_t> scope_weights;
  bool operator==(const BackendManifest&) const = default;

  static std::optional<BackendManifest> parse(std::string_view text);
};

struct BackendHealth {
  std::string id;
  std::string type;
  std::string detail;
  bool ok = false;
  bool operator==(const BackendHealth&) const = default;
  static BackendHealth up(const BackendManifest& m, std::string detail);
  static BackendHealth down(const BackendManifest& m, std::string detail);
};

// The default manifest, 43 bytes.
inline constexpr std::string_view kDefaultManifest =
    "id = \"local\"\ntype = \"local\"\nenabled = true\n";

// Creates <root>/backends and writes local.toml when it is missing.
std::expected<void, std::error_code> ensure_default_manifests(const std::filesystem::path& root);
// Every readable manifest with the configuration's overrides, ordered by id (stable).
std::vector<BackendManifest> load(const std::filesystem::path& root,
                                  const config::MemoryConfig& config);
// The enabled backends' hits, best first, at most `limit`.
std::vector<MemoryHit> recall(const std::filesystem::path& root, const config::MemoryConfig& config,
                              std::string_view query, std::size_t limit);
std::vector<BackendHealth> health(const std::filesystem::path& root,
                                  const config::MemoryConfig& config);
BackendHealth health_of(const std::filesystem::path& root, const BackendManifest& m);

namespace fts {
// Each word's letters and digits, quoted, joined by spaces; empty words dropped.
std::string match_expr(std::string_view query);
// "file:" + the path with space, "#", "%" and "?" escaped + "?immutable=1".
std::string immutable_uri(const std::filesystem::path& db);
struct Row {
  std::string id;
  std::string body;
  bool operator==(const Row&) const = default;
};
// The rows of `sql` (its two parameters bound to the expression and the limit) over the
// database opened read-only; none when it cannot be opened or queried, or when a row's id or
// body is not text.
std::vector<Row> run_query(const std::filesystem::path& db, std::string_view expr,
                           std::int64_t limit);
inline constexpr std::string_view kSql =
    "SELECT id, body FROM nodes_fts WHERE nodes_fts MATCH ?1 ORDER BY rank LIMIT ?2";
std::vector<MemoryHit> recall(const BackendManifest& m, std::string_view query, std::size_t limit);
}  // namespace fts

namespace command {
std::vector<MemoryHit> recall(const BackendManifest& m, std::string_view query, std::size_t limit);
}  // namespace command

}  // namespace vesk::memory::backends
