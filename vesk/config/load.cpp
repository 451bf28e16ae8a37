// The configuration load pipeline of a run.
#include "vesk/config/load.h"

#include "vesk/config/defaults_file.h"
#include "vesk/config/overlay.h"
#include "vesk/config/paths.h"

namespace vesk::config {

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
  if (project && project != global) {
    if (auto merged = merge_from_file(loaded.config, *project); !merged) {
      return fail(std::move(merged.error()));
    }
    loaded.merged_files.push_back(*project);
  }
  if (cli.provider) loaded.config.provider.default_ = *cli.provider;
  if (cli.model) loaded.config.provider.model = *cli.model;
  return loaded;
}

}  // namespace vesk::config
