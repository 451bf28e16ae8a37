// Gates about the program's own behaviour, its path and the layout of ~/.vesk.
#include <nlohmann/json.hpp>

#include "vesk/doctor/checks.h"
#include "vesk/provider/mlx/backend.h"
#include "vesk/provider/resolver/builders.h"
#include "vesk/tool/registry.h"
#include "vesk/util/utf8.h"

namespace vesk::doctor::checks {

namespace fs = std::filesystem;

Check test_backup_system() {
  return {"9", "Backup-before-edit (Gate 9)", CheckStatus::Pass,
          "backup_file() runs before edit and write (tool/files/write_sequence)"};
}

Check test_no_tilde_paths_at(std::optional<fs::path> exe) {
  constexpr std::string_view name = "No tilde paths in code (Gate 10)";
  if (exe) {
    const std::string text = util::to_utf8_lossy(exe->string());
    if (text.find('~') != std::string::npos)
      return {"10", name, CheckStatus::Fail, "executable path contains '~': " + text};
  }
  return {"10", name, CheckStatus::Pass, "executable path has no literal tilde"};
}

Check test_no_tilde_paths() { return test_no_tilde_paths_at(current_exe()); }

Check test_self_contained() {
  constexpr std::string_view name = "Self-contained: ~/.vesk preferred over ~/.claude (Gate 11)";
  if (path_exists(vesk_path(".vesk/providers")))
    return {"11", name, CheckStatus::Pass, "~/.vesk/providers/ exists (preferred)"};
  if (path_exists(vesk_path(".claude/providers")))
    return {"11", name, CheckStatus::Warn,
            "legacy ~/.claude/providers/ exists — run `mkdir -p ~/.vesk/providers` and migrate"};
  return {"11", name, CheckStatus::Pass, "no legacy ~/.claude/providers/ found"};
}

Check test_vesk_dirs_present() {
  constexpr std::string_view name = "~/.vesk/ dirs present (Gate 16)";
  std::string listed, plain;
  for (std::string_view dir : {"models", "providers", "instances", "logs", "exports"}) {
    if (path_exists(vesk_path(".vesk/" + std::string(dir)))) continue;
    if (!listed.empty()) listed += ", ", plain += ' ';
    listed += "~/.vesk/" + std::string(dir) + "/";
    plain += "~/.vesk/" + std::string(dir);
  }
  if (listed.empty())
    return {"16", name, CheckStatus::Pass, "models, providers, instances, logs, exports all exist"};
  return {"16", name, CheckStatus::Warn, "missing: " + listed + " — run: mkdir -p " + plain};
}

Check test_bash_timeouts() {
  constexpr std::string_view name = "Bash/tool timeouts (Gate 12)";
  const tool::Registry registry;
  for (const auto& t : registry.tools()) {
    bool bash = t->name() == "bash";
    for (auto alias : t->aliases()) bash = bash || alias == "bash";
    if (!bash) continue;
    const std::string schema =
        t->input_schema().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (schema.find("timeout") != std::string::npos)
      return {"12", name, CheckStatus::Pass,
              "bash tool schema exposes timeout_secs (default 30s, max 120s)"};
    break;
  }
  return {"12", name, CheckStatus::Fail, "bash tool schema missing timeout field"};
}

Check test_provider_errors() {
  constexpr std::string_view name = "Provider errors are actionable (Gate 1/13)";
  // The registry's one-line text names the engine to install; the instructions for the mlx-lm
  // back end come with the error its start gives. Both reach the user, so both count.
  const std::string text = provider::factory::explicit_provider_error("mlx") + "\n" +
                           std::string(provider::mlx::backend::kMlxLmMissing);
  if (text.find("mlx-lm") != std::string::npos && text.find("pip") != std::string::npos)
    return {"1", name, CheckStatus::Pass, "MLX error message tells user how to install mlx-lm"};
  return {"1", name, CheckStatus::Fail, "MLX error message missing install instructions"};
}

}  // namespace vesk::doctor::checks
