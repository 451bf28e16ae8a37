// Training root and its paths.
#include "vesk/train/paths.h"

#include <cstdlib>

#include "vesk/raziduvo/paths.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::train::paths {

namespace fs = std::filesystem;

// Read from the environment at each call, so a change to the variable moves the paths computed
// after it.
fs::path train_root() {
  if (const char* v = std::getenv("VESK_TRAIN_ROOT");
      v != nullptr && *v != '\0' && util::is_valid_utf8(v)) {
    return fs::path(v);
  }
  return platform::home_dir().value_or(fs::path(".")) / ".vesk" / "train";
}

fs::path recipe_path() { return train_root() / "recipe.toml"; }
fs::path runs_dir() { return train_root() / "runs"; }
// `id` has to be a relative name: joining an absolute path with `/` discards the left side.
fs::path run_dir(const std::string& id) { return runs_dir() / id; }
fs::path datasets_dir() { return train_root() / "datasets"; }
fs::path dry_run_dir() { return train_root() / "dry-run"; }
// Hangs off the staging root, so VESK_TRAIN_ROOT does not move it.
fs::path default_adapter_dir() { return raziduvo::paths::raziduvo_root() / "2_test" / "train-lora"; }

}  // namespace vesk::train::paths
