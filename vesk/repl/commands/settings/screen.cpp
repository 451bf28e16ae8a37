/*
 * Prints the non-interactive screens of /settings to stdout and routes the command's argument text
 * to them. handle_args trims the text and compares it with fixed forms: the listing, the tips and
 * the file overview are printed here, while edit and set are handed to their own modules and their
 * results returned. Both listing functions end in the same printing loop, and row_line formats
 * each row so that numbering and columns agree wherever it is used.
 */
#include "vesk/repl/commands/settings/screen.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "vesk/config/paths.h"
#include "vesk/repl/commands/settings/delegates.h"
#include "vesk/repl/commands/settings/edit.h"
#include "vesk/repl/commands/settings/save.h"
#include "vesk/tips/tips.h"
#include "vesk/util/utf8.h"

namespace vesk::repl::commands::settings::screen {
namespace fs = std::filesystem;

// The label is padded to 24 columns but not cut, so a longer one pushes its value to the right.
// Position 5, label Port and value 1234 give "   5. Port", 21 spaces and "1234".
std::string row_line(std::size_t position, const options::SettingOption& row) {
  std::string line = fmt::format("  {:>2}. {:<24} {}", position, row.label, row.value);
  // A count of zero leaves the suffix off altogether.
  if (std::size_t n = delegates::delegate_count(row.key))
    line += fmt::format("  \x1b[2m[{} options]\x1b[0m", n);
  return line;
}

void print_settings_menu_with_options(const config::LoadedConfig& loaded,
                                      const std::vector<options::SettingOption>& rows) {
  std::cout << "\x1b[1mVesk Code Settings\x1b[0m\n"
            << "Workdir: " << loaded.workdir.string() << "\n\n";
  std::string_view section;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A header is printed whenever the section differs from the previous row's, so rows of one
    // section must be adjacent or its header appears again.
    if (rows[i].section != section) std::cout << "\x1b[33m" << rows[i].section << "\x1b[0m\n";
    section = rows[i].section;
    std::cout << row_line(i + 1, rows[i]) << "\n";
  }
  std::cout << "\n\x1b[33mActions\x1b[0m\n"
            << "  /settings                  open this option list\n"
            << "  /settings set <key> <val>  direct edit\n"
            << "  /settings files            show config files\n"
            << "  /settings tips             view all tip strings\n"
            << "  /settings edit             raw YAML escape hatch\n"
            << "  /config                    print merged YAML\n\n"
            << std::flush;
}

void print_settings_menu(const config::LoadedConfig& loaded) {
  print_settings_menu_with_options(loaded, options::setting_options(loaded));
}

void print_files(const config::LoadedConfig& loaded) {
  const char* user = std::getenv("USER");
  // An empty variable counts as unset. The null test comes first because getenv returns null for a
  // missing name.
  if (!user || !*user) user = std::getenv("LOGNAME");
  if (!user || !*user) user = "user";
  std::cout << "\x1b[33mSettings files:\x1b[0m\n"
            << "  Base defaults:  ~/.vesk/defaults.yaml\n"
            << "  User context:   ~/.vesk/" << user << ".yaml\n"
            << "  Env override:   ~/.vesk/vesk.env\n"
            << "  Global overlay: ~/.vesk/config.yaml\n"
            << "  Local overlay:  " << loaded.workdir.string() << "/.vesk/config.yaml\n";
  if (loaded.merged_files.empty()) {
    std::cout << "  Active overlays: none\n";
  } else {
    std::cout << "  Active overlays:\n";
    for (const fs::path& p : loaded.merged_files) std::cout << "    " << p.string() << "\n";
  }
  std::cout << "\n" << std::flush;
}

void print_tips_window(const config::LoadedConfig& loaded) {
  const config::TipsConfig& t = loaded.config.tips;
  std::cout << "\x1b[1mTips\x1b[0m\n"
            << fmt::format("  enabled={}  mode={}  on_start={}  during_chat={}  turn_cooldown={}\n",
                           t.enabled, t.mode, t.on_start, t.during_chat, t.turn_cooldown)
            << "  bundled: vesk/tips/*.toml\n"
            << "  user:    ~/.vesk/tips/*.toml (overrides by filename)\n\n";
  tips::print_catalog(std::cout);
  std::cout << "\x1b[2m/settings set tips.mode shuffle|sequential\x1b[0m\n" << std::flush;
}

Result<void> handle_args(std::string_view args, const config::LoadedConfig& loaded) {
  // The comparisons below are exact and case-sensitive, so only outer white space is forgiven.
  const std::string_view a = util::trim_white_space(args);
  if (a == "show" || a == "list") {
    print_settings_menu(loaded);
  } else if (a == "tips") {
    print_tips_window(loaded);
  } else if (a == "edit" || a == "edit --global" || a == "edit --local") {
    // Plain "edit" and "edit --global" both pass false; only "edit --local" passes true.
    return edit::edit_settings(loaded, a == "edit --local");
  } else if (a == "files") {
    print_files(loaded);
  } else if (a.size() >= 4 && a.starts_with("set ")) {
    // The trimmed text has something after "set ", and a bare "set" falls through to the usage. A
    // --global or --local flag stays in the text passed on.
    return save::set_value(a.substr(4), loaded);
  } else {
    std::cout << "\x1b[31merror:\x1b[0m unknown /settings command: " << a << "\n"
              << "Usage: /settings | /settings edit [--global|--local] | /settings files | "
                 "/settings set <key> <value> [--global|--local]\n\n"
              << std::flush;
  }
  return {};
}

}  // namespace vesk::repl::commands::settings::screen
