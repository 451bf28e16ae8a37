/*
 * Parses the arguments of two commands, carries out the change and prints a coloured result on
 * stdout. For the defaults, the configuration is const: the new values go to config::save_defaults
 * and the running ones stay. For the permissions, the caller's rules are edited first and saved
 * second. Setting a mode saves those rules as they are, while adding a rule saves a copy whose
 * mode may differ from the session's.
 */
#include "vesk/repl/commands/settings/defaults_cmd.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "vesk/config/save.h"
#include "vesk/permissions/rules_io.h"
#include "vesk/permissions/session_rules.h"
#include "vesk/session/text.h"
#include "vesk/util/platform.h"

namespace vesk::repl::commands::defaults_cmd {
namespace {

// The error_code overload returns false on a failure where the other would throw, so a path that
// cannot be checked counts as absent. print_usage and run both ask here, so the help names the
// target that run would pick.
bool local_file_exists(const config::LoadedConfig& loaded) {
  std::error_code ec;
  return std::filesystem::exists(loaded.workdir / ".vesk/config.toml", ec);
}

}  // namespace

// Shows the values in `loaded`, which run does not change, so a default saved by run does not by
// itself appear here.
void print_usage(const config::LoadedConfig& loaded) {
  const config::ProviderConfig& p = loaded.config.provider;
  std::cout << "\x1b[33mCurrent defaults:\x1b[0m\n"
            << "  provider: " << p.default_ << "\n  model: " << p.model << "\n"
            << "\x1b[33mUsage:\x1b[0m\n"
            << "  /defaults provider <id>                 - set default provider (e.g., "
               "anthropic, ollama)\n"
            << "  /defaults model <name>                  - set default model (e.g., "
               "claude-3-5-sonnet-20241022)\n"
            << "  /defaults provider <id> model <name>    - set both at once\n"
            << "  /defaults ... --local                   - save to .vesk/config.toml (local)\n"
            << "  /defaults ... --global                  - save to ~/.vesk/config.toml (global)\n"
            << "  /settings set <key> <value>             - edit other settings\n"
            << "\n  Without --local or --global, saves to "
            << (local_file_exists(loaded) ? "local" : "global") << " config.\n\n"
            << std::flush;
}

// All words are read before anything is saved, so "model x --bogus" prints an error and writes no
// file.
void run(std::string_view args, const config::LoadedConfig& loaded) {
  const std::vector<std::string_view> words = session::text::split_ws(args);
  std::optional<std::string> provider, model;
  // Three states: unset means that no flag was given, and a later flag replaces an earlier one.
  std::optional<bool> local;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "provider" || w == "model") {
      // The next word is taken as the value whatever it looks like: in "provider --local" the
      // provider becomes "--local" and no scope is set.
      if (i + 1 >= words.size()) {
        std::cout << "\x1b[31merror:\x1b[0m " << w << " requires a value\n\n" << std::flush;
        return;
      }
      (w == "provider" ? provider : model) = std::string(words[++i]);
    } else if (w == "--local") {
      local = true;
    } else if (w == "--global") {
      local = false;
    } else {
      std::cout << "\x1b[31merror:\x1b[0m unknown argument: " << w << "\n\n" << std::flush;
      return;
    }
  }
  // Decided after the loop so that a flag counts wherever it stands. Without one, an existing
  // project file is chosen, otherwise the global one.
  if (!local) local = local_file_exists(loaded);
  // An unset provider or model means that the word was not given.
  auto saved = config::save_defaults(
      loaded, provider, model, *local ? config::SaveScope::Project : config::SaveScope::Global);
  if (saved) {
    std::cout << "\x1b[32mSaved to:\x1b[0m " << saved->string() << "\n\n";
  } else {
    std::cout << "\x1b[31mFailed to save defaults:\x1b[0m " << saved.error().message() << "\n\n";
  }
  std::cout << std::flush;
}

}  // namespace vesk::repl::commands::defaults_cmd

namespace vesk::repl::commands::permissions_cmd {

void print_status(const permissions::PermissionRules& rules) {
  std::cout << "\x1b[33mCurrent permissions:\x1b[0m\n"
            << "  mode: " << permissions::to_string(rules.mode) << "\n";
  if (!rules.allow.empty()) {
    std::cout << "  allow rules:\n";
    for (const std::string& r : rules.allow) std::cout << "    - " << r << "\n";
  }
  if (!rules.deny.empty()) {
    std::cout << "  deny rules:\n";
    for (const std::string& r : rules.deny) std::cout << "    - " << r << "\n";
  }
  // Printed only when both lists are empty, as each list above prints nothing, not even its
  // heading, when it has no rules.
  if (rules.allow.empty() && rules.deny.empty()) std::cout << "  (no custom rules)\n";
  std::cout << "\n\x1b[33mUsage:\x1b[0m\n"
            << "  /permissions mode <ask|accept-edits|auto|bypass>\n"
            << "  /permissions allow \"<pattern>\"\n"
            << "  /permissions deny \"<pattern>\"\n\n"
            << std::flush;
}

namespace {

// The change stays in the running engine even when the file cannot be written.
bool saved(const permissions::PermissionRules& rules) {
  // Saves the session's mode along with the rules. That is right for the mode command; rule
  // additions go through saved_keeping_mode instead.
  auto r = rules.save_global();
  if (!r) std::cout << "\x1b[31mFailed to save: " << r.error().display() << "\x1b[0m\n";
  // Callers print their success line only on true, so a failed save shows just the error.
  return r.has_value();
}

// A rule added for good must not also keep a mode chosen for this run only (`--pm`).
bool saved_keeping_mode(const permissions::PermissionRules& rules,
                        std::optional<permissions::PermissionMode> file_mode) {
  // Works on a copy, as the mode written to the file may differ from the one the session goes on
  // using.
  permissions::PermissionRules record = rules;
  std::optional<permissions::RulesFileRead> file;
  if (auto home = platform::home_dir())
    file = permissions::read_rules_state(*home / ".vesk" / "permissions.toml");
  // The mode in a file that was really read comes first: with "ask" in the file and a session in
  // bypass, the file keeps "ask".
  if (file && file->state == permissions::RulesFileRead::State::Read) {
    record.mode = file->rules.mode;
  } else if (file_mode) {
    // No mode could be read from a file, so the stricter of the two is recorded: ask from
    // `file_mode` and auto in the session give ask. Without `file_mode` the copy keeps the
    // session's mode.
    record.mode = permissions::stricter(*file_mode, rules.mode);
  }
  auto r = record.save_global();
  if (!r) std::cout << "\x1b[31mFailed to save: " << r.error().display() << "\x1b[0m\n";
  return r.has_value();
}

}  // namespace

// Subcommands are matched by case and with one space: "mode  auto" leaves " auto" as the mode
// name, which is refused, and a bare "allow" falls through to the general usage line.
void run(std::string_view a, permissions::PermissionRules& rules,
         std::optional<permissions::PermissionMode> file_mode) {
  if (a == "mode") {
    std::cout << "\x1b[33mUsage:\x1b[0m /permissions mode <ask|accept-edits|auto|bypass>\n";
  } else if (a.starts_with("mode ")) {
    // 5 is the length of "mode " with its space; the other two branches skip 6 and 5 characters in
    // the same way.
    auto mode = permissions::permission_mode_from_str(a.substr(5));
    if (!mode) {
      std::cout << "\x1b[31mInvalid mode. Use: ask|accept-edits|auto|bypass\x1b[0m\n";
    } else {
      // Reached only with a valid mode, so a mistyped one changes neither the session nor the
      // file.
      rules.mode = *mode;
      if (saved(rules))
        std::cout << "\x1b[32mMode set to: " << permissions::to_string(*mode) << "\x1b[0m\n";
    }
  } else if (a.starts_with("allow ")) {
    const std::string rule(a.substr(6));
    rules.add_allow(rule);
    // The rule is already in force at this point; the result only decides whether success is
    // reported.
    if (saved_keeping_mode(rules, file_mode))
      std::cout << "\x1b[32mAdded allow rule: " << rule << "\x1b[0m\n";
  } else if (a.starts_with("deny ")) {
    const std::string rule(a.substr(5));
    rules.deny.push_back(rule);
    if (saved_keeping_mode(rules, file_mode))
      std::cout << "\x1b[32mAdded deny rule: " << rule << "\x1b[0m\n";
  } else {
    std::cout << "\x1b[33mUsage:\x1b[0m /permissions [mode <m> | allow <p> | deny <p>]\n";
  }
  std::cout << std::flush;
}

}  // namespace vesk::repl::commands::permissions_cmd
