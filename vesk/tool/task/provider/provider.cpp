#include "vesk/tool/task/provider/provider.h"

#include <cstdlib>
#include <optional>

#include "vesk/config/defaults_file.h"
#include "vesk/config/load.h"
#include "vesk/config/overlay.h"
#include "vesk/config/paths.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::task::provider {
namespace {
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}
}  // namespace

std::pair<std::string, std::string> resolve_provider_model(const std::filesystem::path& workdir) {
  if (auto provider = env_text("VESK_PROVIDER")) {
    return {*provider, env_text("VESK_MODEL").value_or("")};
  }
  auto base = config::load_file_defaults();
  config::AppConfig cfg = base ? std::move(*base) : config::AppConfig::builtin();
  if (auto global = config::existing_global_config_path()) {
    (void)config::merge_from_file(cfg, *global);
  }
  const auto root = config::find_project_root(workdir);
  if (auto project = config::existing_local_config_path(root)) {
    (void)config::merge_from_file(cfg, *project);
  }
  // A configuration changed since start-up (a provider switch saves one) names what the session
  // runs now; otherwise the command line's choice is what the parent runs.
  if (auto run = config::run_cli_choice(); run && cfg.provider.default_ == run->files_provider &&
                                           cfg.provider.model == run->files_model) {
    return {run->provider, run->model};
  }
  return {cfg.provider.default_, cfg.provider.model};
}

}  // namespace vesk::tool::task::provider
