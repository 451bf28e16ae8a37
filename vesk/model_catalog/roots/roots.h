// The model-roots file `~/.vesk/model-roots.toml`: where local model weights are looked for and
// where LM Studio's command-line tool lives, read once per process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::model_catalog::roots {

struct Root {
  std::string path;
  bool enabled = true;  // a muted root stays listed but is not scanned
};

struct RootsFile {
  std::optional<std::string> lms_bin;
  std::optional<std::string> raziduvo_root;
  std::vector<Root> roots;
};

// The parsed file, cached after the first read. A missing, unreadable or invalid file reads as
// the empty record.
RootsFile file();
// Drops the cached copy so that the next `file` reads the disk again.
void reload();

// "~/rest" becomes the home directory (or "." without one) joined with "rest"; any other text is
// the path unchanged.
std::filesystem::path expand(std::string_view text);

// The file's `raziduvo_root`, expanded, when it names an existing directory.
std::optional<std::filesystem::path> raziduvo_root();

// The expanded `path` of every enabled root, in file order.
std::vector<std::filesystem::path> scan_root_paths();

}  // namespace vesk::model_catalog::roots
