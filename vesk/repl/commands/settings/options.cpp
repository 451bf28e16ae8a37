/*
 * Builds the list of settings as rows that pair fixed texts with the current value as a string.
 * Most rows and the toggles take their values from the loaded configuration passed in, while the
 * computer rows take theirs from a separate load made during the call. Toggle rows depend on the
 * backend, so the list can differ between configurations. Rows own their value but only point to
 * their other texts, which is why toggle keys composed here go into a store that is kept for the
 * life of the process.
 */
#include "vesk/repl/commands/settings/options.h"

#include <deque>
#include <mutex>

#include "vesk/computer/config.h"
#include "vesk/settings_registry/def.h"

namespace vesk::repl::commands::settings::options {
namespace {

// For a bool this overload is preferred to the template below, so the row says "true" and not "1".
std::string shown(bool b) { return b ? "true" : "false"; }
template <class N>
std::string shown(N n) {
  return std::to_string(n);
}
// Returns a copy, so the row does not depend on the configuration it came from.
std::string shown(const std::string& s) { return s; }

// The four views are stored without a copy, so their text must outlive the row. Only `value` is
// owned. Note that it is the last parameter here but the first field of the row.
SettingOption option(std::string_view section, std::string_view label, std::string_view key,
                     std::string_view hint, std::string value) {
  return SettingOption{std::move(value), section, label, key, hint, false};
}

// Toggle keys are composed at run time; the texts stay alive for the whole process so that a
// row can hold them like the catalogue's constants.
std::string_view leak_key(const std::string& toggle_key) {
  // One lock covers the search and the insertion, so two threads cannot add the same key twice.
  static std::mutex mu;
  // A deque does not move its elements when it grows at the end, so views already handed out stay
  // valid. A vector would move the strings, and a short string keeps its characters inside the
  // object.
  static std::deque<std::string> keys;
  std::lock_guard lock(mu);
  // Each stored key starts with the 8 characters of "toggles.", so an equal length and ending mean
  // the same key. "weight_streaming" has 16 characters and matches only an entry of 24. Without
  // the length check a longer key with the same ending would match.
  for (const std::string& k : keys)
    if (k.size() == toggle_key.size() + 8 && k.ends_with(toggle_key)) return k;
  // Reached once for each distinct key, so repeated listings do not make the store grow.
  return keys.emplace_back("toggles." + toggle_key);
}

}  // namespace

std::vector<SettingOption> toggle_options(const config::LoadedConfig& loaded) {
  std::vector<SettingOption> rows;
  for (const settings_registry::def::ToggleDef* d : settings_registry::def::all()) {
    // Toggles that do not apply to the configured backend get no row at all, rather than a
    // disabled one.
    if (!d->applies(loaded.config.mlx.backend)) continue;
    rows.push_back(option(d->section, d->label, leak_key(d->key), d->description,
                          settings_registry::def::resolve_state(loaded.config, *d)));
  }
  return rows;
}

std::vector<SettingOption> setting_options(const config::LoadedConfig& loaded) {
  const config::AppConfig& c = loaded.config;
  // The keys are the ones passed on when a row is saved, so each must be spelled as the setter
  // expects it. The hints are display text and check nothing.
  std::vector<SettingOption> rows{
      option("Provider", "Default provider", "provider.default",
             "mlx, anthropic, ollama, auto-route", shown(c.provider.default_)),
      option("Provider", "Default model", "provider.model",
             "model id used by the selected provider", shown(c.provider.model)),
      option("MLX", "Backend", "mlx.backend", "mlx_tarvo, mlx_lm, lmstudio", shown(c.mlx.backend)),
      option("MLX", "Host", "mlx.host", "usually 127.0.0.1", shown(c.mlx.host)),
      option("MLX", "Port", "mlx.port", "8765 for mlx-tarvo", shown(c.mlx.port)),
      option("MLX", "Model", "mlx.model", "served model id", shown(c.mlx.model)),
      option("MLX", "Autostart", "mlx.autostart", "true or false", shown(c.mlx.autostart)),
      option("MLX", "Auto unload", "mlx.auto_unload", "true or false", shown(c.mlx.auto_unload)),
      option("Security", "Permission mode", "security.permission_mode",
             "ask, accept-edits, auto, bypass", shown(c.security.permission_mode)),
      option("Performance", "Startup budget ms", "performance.startup_budget_ms", "number",
             shown(c.performance.startup_budget_ms)),
      option("Performance", "Max parallel tools", "performance.max_parallel_tools", "number",
             shown(c.performance.max_parallel_tools)),
      option("Identity", "Name", "identity.name", "display name", shown(c.identity.name)),
      option("Identity", "Tagline", "identity.tagline", "short description",
             shown(c.identity.tagline)),
      option("Identity", "Hide provider", "identity.hide_provider", "true or false",
             shown(c.identity.hide_provider)),
      option("Search", "Backend", "search.backend", "auto, rg, grep, builtin",
             shown(c.search.backend)),
      option("Tips", "Enabled", "tips.enabled", "true or false", shown(c.tips.enabled)),
      option("Tips", "Mode", "tips.mode", "shuffle or sequential", shown(c.tips.mode)),
      option("Tips", "On start", "tips.on_start", "show a tip when REPL opens",
             shown(c.tips.on_start)),
      option("Tips", "During chat", "tips.during_chat", "show tips between turns",
             shown(c.tips.during_chat)),
      option("Tips", "Turn cooldown", "tips.turn_cooldown", "turns between in-chat tips",
             shown(c.tips.turn_cooldown)),
      option("Training", "Self update", "training.self_update_mode",
             "manual (Train Now only) or auto (background tune, applied on next chat)",
             shown(c.training.self_update_mode)),
      option("Training", "Train on saved data", "training.auto_consume_data",
             "on or off — independent of the Self update mode above",
             shown(c.training.auto_consume_data)),
  };
  // Moves each row out of a temporary list. The views stay valid because none of them points into
  // that list.
  for (SettingOption& row : toggle_options(loaded)) rows.push_back(std::move(row));
  // Loaded on each call and not taken from `loaded`, so a computer setting saved in this session
  // shows its new value the next time the rows are built.
  const computer::config::ComputerConfig cu = computer::config::load_config();
  // The "computer." prefix of these keys is what sends a save to computer.toml instead of
  // config.toml.
  rows.push_back(option("Computer", "Enabled", "computer.enabled",
                        "master switch for computer use tools", shown(cu.enabled)));
  rows.push_back(option("Computer", "Backend", "computer.backend",
                        "osascript (zero-install) or cua-driver (element indices, cross-platform)",
                        shown(cu.backend)));
  rows.push_back(option("Computer", "Capture mode", "computer.capture_mode",
                        "som (image+elements), vision (image only), ax (tree only)",
                        shown(cu.capture_mode)));
  rows.push_back(option("Computer", "Approval", "computer.approval",
                        "ask (pre-approve kinds), session (record first use), always",
                        shown(cu.approval)));
  rows.push_back(option("Computer", "Verify actions", "computer.verify",
                        "post-action pixel diff — AX alone is not proof", shown(cu.verify)));
  rows.push_back(option("Computer", "Dry run", "computer.dry_run",
                        "plan actions without executing them", shown(cu.dry_run)));
  rows.push_back(option("Computer", "cua command", "computer.cua_command",
                        "cua-driver binary name or full path", shown(cu.cua_command)));
  rows.push_back(option("Computer", "cua telemetry", "computer.cua_telemetry",
                        "driver telemetry — off by default", shown(cu.cua_telemetry)));
  return rows;
}

}  // namespace vesk::repl::commands::settings::options
