// The model-roots file `~/.vesk/model-roots.toml`: where local model weights are looked for,
// where LM Studio keeps its models and its `lms` program, and the staging root. One parsed copy
// is cached per process; the walk of the roots turns weights on disk into catalogue rows.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/model_files/types/entry.h"

namespace vesk::model_catalog::roots {

struct Root {
  std::string path;  // may begin with "~/"
  std::string label;
  std::uint64_t depth = 2;           // levels below `path` the walk descends
  bool enabled = true;               // a muted root stays listed but is not scanned
  std::vector<std::string> exclude;  // names skipped at any level, ASCII case ignored

  bool operator==(const Root&) const = default;
};

struct RootsFile {
  std::optional<std::string> lmstudio_dir;
  std::optional<std::string> lms_bin;
  std::optional<std::string> raziduvo_root;
  std::vector<Root> roots;

  bool operator==(const RootsFile&) const = default;
};

// `.vesk/model-roots.toml` under the home folder ("." without one).
std::filesystem::path config_path();
// "~/rest" becomes the home folder ("." without one) joined with "rest"; anything else, a lone
// "~" included, is the path as written.
std::filesystem::path expand(std::string_view text);

// The cached copy, loaded on first use; a missing file is first created with the first-run
// text. An unreadable or invalid file reads as the empty record. The reference stays valid and
// unchanged for the life of the process, also after `invalidate`.
const RootsFile& file();
// Drops the cached copy; the next `file` reads the disk again.
void invalidate();

// The file's parser, for the rescan, which reports what `file` swallows.
std::expected<RootsFile, std::string> parse(std::string_view text);
// The whole-file layout a rewrite produces.
std::string render(const RootsFile& f);
// Writes `render(f)` to `config_path` through a temporary file, so a failed write leaves the
// earlier file; the cached copy is not touched. The error is the system's description.
std::expected<void, std::string> write(const RootsFile& f);

// A copy of the cached roots in file order.
std::vector<Root> list();
std::vector<std::filesystem::path> scan_root_paths();  // enabled roots, expanded
std::optional<std::filesystem::path> lmstudio_dir();
std::optional<std::filesystem::path> lms_bin();
std::optional<std::filesystem::path> configured_raziduvo_root();
// Only when it names an existing folder.
std::optional<std::filesystem::path> raziduvo_root();

// Catalogue rows for weights on disk: local, available, tools on, no limits recorded, the
// provider being the formats table's group of the format word.
ModelEntry row(std::string display_name, std::string model_id, std::string_view format,
               std::string folder);
ModelEntry mlx_row(std::string folder_name, const std::filesystem::path& folder);
ModelEntry gguf_row(const std::filesystem::path& file);

// `p` equals `base` or lies under it, compared component by component.
bool path_starts_with(const std::filesystem::path& p, const std::filesystem::path& base);
// What follows the last dot of the file name, compared with case; a name whose only dot is its
// first character has no extension.
bool has_extension(const std::filesystem::path& p, std::string_view ext);
std::string ascii_lower(std::string_view s);
std::string_view trim(std::string_view s);

// `config.json` beside at least one `*.safetensors` entry.
bool is_mlx_model(const std::filesystem::path& folder);
// The path lies in the cached file's `lmstudio_dir`.
bool under_lmstudio_store(const std::filesystem::path& path);
// One row per MLX model folder and per GGUF file below the enabled roots.
std::vector<ModelEntry> discover(const std::vector<Root>& roots);
std::vector<ModelEntry> discover();  // over the cached roots

}  // namespace vesk::model_catalog::roots
