// The configuration load pipeline of a run.
#include "vesk/config/load.h"

#include <mutex>

#include "vesk/config/defaults_file.h"
#include "vesk/config/overlay.h"
#include "vesk/config/paths.h"

namespace vesk::config {

// canonical fails on a path that does not exist, so a missing directory is returned as joined,
// with its symbolic links and .. parts unresolved.
std::filesystem::path resolve_workdir(const std::filesystem::path& value) {
  std::filesystem::path joined = value;
  if (value.is_relative()) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    joined = (ec ? std::filesystem::path(".") : cwd) / value;
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(joined, ec);
  return ec ? joined : canonical;
}

Result<LoadedConfig> load(const Cli& cli) {
  LoadedConfig loaded;
  if (cli.workdir) {
    loaded.workdir = resolve_workdir(*cli.workdir);
  } else {
    std::error_code ec;
    loaded.workdir = std::filesystem::current_path(ec);
    // The current directory may have been deleted; home stands in for it, or . when home is
    // unknown too.
    if (ec) loaded.workdir = home_dir().value_or(".");
  }

  const std::filesystem::path root = find_project_root(loaded.workdir);
  // The lookups (and the legacy conversions they may do) come before the base is read.
  const auto global = existing_global_config_path();
  const auto project = existing_local_config_path(root);

  auto base = load_file_defaults();
  loaded.config = base ? std::move(*base) : AppConfig::builtin();

  if (global) {
    if (auto merged = merge_from_file(loaded.config, *global); !merged) {
      return fail(std::move(merged.error()));
    }
    loaded.merged_files.push_back(*global);
  }
  // When the project root is the home directory, both lookups can name the same file, which must
  // be merged and listed once.
  if (project && project != global) {
    if (auto merged = merge_from_file(loaded.config, *project); !merged) {
      return fail(std::move(merged.error()));
    }
    loaded.merged_files.push_back(*project);
  }
  // Copied before the overrides below, so that the choice can tell what the files named. With
  // files giving g and pm, -p anthropic yields anthropic and pm beside g and pm.
  const ProviderConfig files = loaded.config.provider;
  if (cli.provider) loaded.config.provider.default_ = *cli.provider;
  if (cli.model) loaded.config.provider.model = *cli.model;
  if (cli.provider || cli.model) {
    loaded.cli_choice = CliChoice{loaded.config.provider.default_, loaded.config.provider.model,
                                  files.default_, files.model};
  }
  return loaded;
}

namespace {
// The mutex and the value it guards sit together; both accessors below take the lock.
struct ChoiceSlot {
  std::mutex mutex;
  std::optional<CliChoice> choice;
};
ChoiceSlot& slot() {
  static auto* s = new ChoiceSlot;  // never destroyed: background agents may still ask at exit
  return *s;
}
}  // namespace

void set_run_cli_choice(std::optional<CliChoice> choice) {
  std::lock_guard lock(slot().mutex);
  slot().choice = std::move(choice);
}

std::optional<CliChoice> run_cli_choice() {
  std::lock_guard lock(slot().mutex);
  // The copy is made while the lock is held, so callers own their result.
  return slot().choice;
}

}  // namespace vesk::config
