// Gates about the configuration files in ~/.vesk and the provider environment file.
#include <fmt/format.h>

#include <map>

#include "vesk/config/defaults_file.h"
#include "vesk/config/overlay.h"
#include "vesk/config/paths.h"
#include "vesk/doctor/checks.h"
#include "vesk/provider/resolver/env_file.h"

namespace vesk::doctor::checks {

namespace fs = std::filesystem;

std::string bool_env(bool flag) { return flag ? "1" : "0"; }

// The YAML file decides first, so an old config.json beside it raises no warning; the JSON file
// matters only when there is no YAML one.
Check test_yaml_config() {
  constexpr std::string_view name = "YAML config preferred (Gate 5)";
  if (path_exists(vesk_path(".vesk/config.yaml")))
    return {"5", name, CheckStatus::Pass, "~/.vesk/config.yaml present"};
  if (!path_exists(vesk_path(".vesk/config.json")))
    return {"5", name, CheckStatus::Pass, "no config yet — will default to YAML on first save"};
  return {"5", name, CheckStatus::Warn, "legacy ~/.vesk/config.json exists — migrate to .yaml"};
}

Check test_toml_config_presence() {
  constexpr std::string_view name = "TOML config present (Gate 14)";
  const fs::path p = vesk_path(".vesk/config.toml");
  if (path_exists(p)) return {"14", name, CheckStatus::Pass, p.string() + " present"};
  return {"14", name, CheckStatus::Warn,
          "~/.vesk/config.toml missing — run /settings or save defaults"};
}

// Compares the VESK_* values in vesk.env with the configuration made from the files, and warns
// about each differing pair. Without a vesk.env, or without such keys in it, there is nothing to
// compare and the check passes.
Check test_vesk_env_vs_config() {
  constexpr std::string_view name = "vesk.env vs config.toml (Gate 15)";
  // Built first on every run: the loaders' first-run files appear even without a vesk.env.
  config::AppConfig cfg = config::load_file_defaults().value_or(config::AppConfig::builtin());
  // Laid over the defaults, so the global file's settings take precedence. The result is dropped
  // on purpose: a failed merge does not end the check, which goes on with what cfg holds.
  if (auto global = config::existing_global_config_path())
    (void)config::merge_from_file(cfg, *global);

  const fs::path env_path = vesk_path(".vesk/vesk.env");
  if (!path_exists(env_path))
    return {"15", name, CheckStatus::Pass, "no ~/.vesk/vesk.env — config.toml is sole source"};
  const auto vars =
      provider::env_file::parse_env_file(env_path).value_or(std::map<std::string, std::string>{});
  std::size_t vesk_keys = 0;
  for (const auto& [k, v] : vars)
    if (k.starts_with("VESK_")) ++vesk_keys;
  if (vesk_keys == 0)
    return {"15", name, CheckStatus::Pass,
            "vesk.env has provider keys only — no VESK_* overrides to compare"};

  // Each variable stands beside its configured value, written as the text expected in vesk.env:
  // numbers in decimal, flags as 1 or 0 through bool_env. A further variable needs only a row here
  // to be compared.
  const std::pair<std::string_view, std::string> configured[] = {
      {"VESK_MLX_BACKEND", cfg.mlx.backend},
      {"VESK_MLX_HOST", cfg.mlx.host},
      {"VESK_MLX_PORT", std::to_string(cfg.mlx.port)},
      {"VESK_MLX_MODEL", cfg.mlx.model},
      {"VESK_MLX_AUTOSTART", bool_env(cfg.mlx.autostart)},
      {"VESK_MLX_AUTO_UNLOAD", bool_env(cfg.mlx.auto_unload)},
      {"VESK_MLX_AUTO_STOP", bool_env(cfg.mlx.auto_stop_server)},
      {"VESK_MLX_TTL", std::to_string(cfg.mlx.ttl_seconds)},
      {"VESK_SEARCH_BACKEND", cfg.search.backend},
  };
  std::string notes;
  for (const auto& [var, value] : configured) {
    const auto it = vars.find(std::string(var));
    // A variable absent from vesk.env overrides nothing and is no difference. The comparison is
    // textual: a configured port 8080 agrees with "8080", while "8081" adds "VESK_MLX_PORT:
    // vesk.env=8081 config=8080" to the notes.
    if (it == vars.end() || it->second == value) continue;
    if (!notes.empty()) notes += "; ";
    notes += fmt::format("{}: vesk.env={} config={}", var, it->second, value);
  }
  // One warning carries all the differences, joined by semicolons, so the gate remains a single
  // row.
  if (!notes.empty()) return {"15", name, CheckStatus::Warn, std::move(notes)};
  return {"15", name, CheckStatus::Pass,
          fmt::format("{} VESK_* keys match config.toml", vesk_keys)};
}

}  // namespace vesk::doctor::checks
