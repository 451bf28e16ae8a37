/*
 * Stores a setting in the file that its key prefix selects and prints the result. Text from the
 * command is split into flags, key and value by set_value, which passes them to save_setting. Keys
 * of the computer, insights and teacher groups go to their own setters; the others are applied to
 * a copy of the configuration, which is written out whole and, for some keys, mirrored into the
 * env file. Rejected input is printed and is not an error, while a failed write of the
 * configuration or env file is.
 */
#include "vesk/repl/commands/settings/save.h"

#include <fmt/format.h>

#include <iostream>
#include <vector>

#include "vesk/computer/config.h"
#include "vesk/config/paths.h"
#include "vesk/config/save.h"
#include "vesk/log/insights.h"
#include "vesk/repl/commands/settings/apply.h"
#include "vesk/repl/commands/settings/env.h"
#include "vesk/session/text.h"
#include "vesk/teacher/keys.h"

namespace vesk::repl::commands::settings::save {
namespace fs = std::filesystem;

namespace {

void print_rejection(std::string_view message) {
  std::cout << "\x1b[31merror:\x1b[0m " << message << "\n\n" << std::flush;
}

}  // namespace

bool sidecar_saved(const std::expected<void, std::string>& result, std::string_view key,
                   std::string_view value, std::string_view note) {
  if (!result) {
    print_rejection(result.error());
    return false;
  }
  std::cout << "\x1b[32mSaved:\x1b[0m " << key << " = " << value << "\n  " << note << "\n\n"
            << std::flush;
  return true;
}

Result<bool> save_setting(const config::LoadedConfig& loaded, std::string_view key,
                          std::string_view value, bool local) {
  // These three groups return before a path is chosen, so `local` has no effect on them.
  if (key.size() > 8 && key.starts_with("computer."))
    return sidecar_saved(computer::config::keys::set_config_key(key, value), key, value,
                         "~/.vesk/computer.toml (applies on next tool call — no restart)");
  if (key.size() > 8 && key.starts_with("insights."))
    return sidecar_saved(log::insights::keys::set_config_key(key, value), key, value,
                         "~/.vesk/insights.toml (applies live — no restart)");
  if (key.starts_with("teacher."))
    return sidecar_saved(teacher::keys::set_config_key(key, value), key, value,
                         "~/.vesk/teacher.toml (applies live — no restart)");
  fs::path path;
  if (local) {
    path = loaded.workdir / ".vesk/config.toml";
  } else {
    auto home = config::home_dir();
    if (!home)
      return std::unexpected(Error::config("cannot determine home directory for global config"));
    path = *home / ".vesk/config.toml";
  }
  // The change is made to a copy, so a rejected value leaves both `loaded` and the files as they
  // were.
  config::AppConfig copy = loaded.config;
  if (auto applied = apply::apply_setting(copy, key, value); !applied) {
    print_rejection(applied.error());
    return false;
  }
  if (auto w = config::write_config(path, copy); !w) return std::unexpected(w.error());
  // Runs only once the settings file is written. The mirror gets the text as typed: "YES" stays
  // "YES" here, though the settings file holds a boolean.
  if (auto pair = env::mlx_env_pair(key, value))
    if (auto w = env::write_vesk_env(pair->first, pair->second); !w)
      return std::unexpected(w.error());
  std::cout << "\x1b[32mSaved:\x1b[0m " << key << " = " << value << "\n  " << path.string() << "\n";
  if (key.starts_with("mlx.")) std::cout << "  ~/.vesk/vesk.env\n";
  std::cout << "  Restart vesk or open a new session for all startup-time settings to reload.\n\n"
            << std::flush;
  return true;
}

Result<void> set_value(std::string_view text, const config::LoadedConfig& loaded) {
  // Stays empty until a flag is seen, which tells "no flag" from "--global". The last flag wins.
  std::optional<bool> local;
  std::vector<std::string_view> words;
  for (std::string_view w : session::text::split_ws(text)) {
    if (w == "--local") {
      local = true;
    } else if (w == "--global") {
      local = false;
    } else {
      words.push_back(w);
    }
  }
  // Flags are already taken out, so "--local mlx.port" counts as one word and is refused.
  if (words.size() < 2) {
    std::cout << "\x1b[31merror:\x1b[0m /settings set requires <key> <value>\n\n" << std::flush;
    return {};
  }
  std::string value;
  // Words are joined with one blank each, so "Two    Words" is stored as "Two Words".
  for (size_t i = 1; i < words.size(); ++i) {
    if (i > 1) value += ' ';
    value += words[i];
  }
  // Without a flag an existing project file is the target. A failed lookup counts as no file and
  // selects the global one.
  if (!local) {
    std::error_code ec;
    local = fs::exists(loaded.workdir / ".vesk/config.toml", ec);
  }
  // A false result needs nothing more, since save_setting has already printed the reason.
  auto saved = save_setting(loaded, words[0], value, *local);
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace vesk::repl::commands::settings::save
