// The session bootstrap.
#include "vesk/app/bootstrap.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "vesk/engine/tool_budget.h"
#include "vesk/permissions/permissions.h"
#include "vesk/util/git_discovery.h"

namespace vesk::app {

// Given to the engine as user context when no memory runtime could be opened, in place of the note
// with the capture and inject states.
const char* const kMemoryDisabledNote =
    "Memory system (disabled):\n"
    "- /memory on — enable memory capture + recall\n"
    "- /memory status — show memory state\n"
    "- /memory remember <text> — save a note\n"
    "- /memory recall <query> — search saved notes\n"
    "- /memory forget <id> — remove a note\n"
    "Memory is available but currently turned off.";

// Milliseconds of the system clock since its epoch, as in "session-1700000000000", so an id is
// unique only to the millisecond.
std::string new_session_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return "session-" + std::to_string(ms);
}

// Takes over the provider and hands it to the engine, then returns every part by move in one
// BootContext. The rules, the rounds and the user context are all set on the engine before it is
// returned.
BootContext bootstrap(const config::LoadedConfig& loaded, std::unique_ptr<provider::Provider> p,
                      const Cli& cli) {
  const config::AppConfig& c = loaded.config;

  // The rules file in effect (the project's, else the user's); --pm wins over its mode, which
  // wins over the configured one.
  auto loaded_rules = permissions::PermissionRules::load_with_source(loaded.workdir);
  const bool from_file = loaded_rules.source.has_value();
  // Only borrows the text held by cli; it stays empty without --pm, which leaves the choice to the
  // file or the configuration.
  std::optional<std::string_view> cli_mode;
  if (cli.permission_mode) cli_mode = *cli.permission_mode;
  // A rules file that an "always" answer creates keeps the mode this run would have had
  // without --pm, so the next run starts as it would have.
  const permissions::PermissionMode new_file_mode =
      permissions::PermissionRules::apply_effective_mode(loaded_rules.rules, from_file,
                                                         c.security.permission_mode, std::nullopt)
          .mode;
  // The rules may be moved now, because the call above passed them unmoved and has finished.
  // Example: with no rules file, mode A configured and `--pm B`, this run uses B while
  // new_file_mode is A.
  permissions::PermissionRules rules = permissions::PermissionRules::apply_effective_mode(
      std::move(loaded_rules.rules), from_file, c.security.permission_mode, cli_mode);

  SessionFacts facts;
  facts.provider_id = c.provider.default_;
  // Copied while p still owns the provider; p is null once it has moved into the engine below.
  facts.model = std::string(p->model());

  auto eng =
      std::make_unique<engine::Engine>(std::move(p), std::move(rules), loaded.workdir, c.identity);
  eng->set_rules_file_mode(new_file_mode);
  // The configured text goes in first; the memory note and the skill catalog are appended after
  // it, in that order.
  eng->set_user_context(c.user_context);
  // Without the flag the engine keeps its own limit.
  if (cli.rounds) eng->set_max_rounds(*cli.rounds);

  session::Session session(new_session_id(), loaded.workdir);
  // Outside a git repository git_branch is left as it was.
  if (auto root = util::git::find_git_root(loaded.workdir))
    facts.git_branch = util::git::get_branch(*root);

  std::optional<memory::MemoryRuntime> memory;
  // The note is formatted from m's flags before m is moved into the result.
  if (auto m = memory::MemoryRuntime::open(c.memory)) {
    eng->append_user_context(fmt::format(
        "Memory system (capture={}, inject={}):\n- /memory status — show memory state\n- /memory "
        "remember <text> — save a note\n- /memory recall <query> — search saved notes\n- "
        "/memory forget <id> — remove a note\n- /memory on|off — toggle memory\nRecalled "
        "context appears in <memory> tags when inject is on.",
        m->capture ? "on" : "off", m->inject ? "on" : "off"));
    memory = std::move(*m);
  } else {
    eng->append_user_context(kMemoryDisabledNote);
  }

  skills::SkillRegistry skill_registry = skills::SkillRegistry::load(loaded.workdir);
  const auto budget = engine::tool_budget::store::load_config();
  const bool local = std::find(budget.local_providers.begin(), budget.local_providers.end(),
                               facts.provider_id) != budget.local_providers.end();
  // Only the exact value "1" turns the catalog off; "true" or "0" does not. The null test must
  // come first, as a string_view cannot be made from a null pointer.
  const char* disable = std::getenv("VESK_DISABLE_TOOLS");
  // A local provider gets no skill catalog in its context, but the registry is still loaded and
  // returned.
  if (!local && !(disable != nullptr && std::string_view(disable) == "1")) {
    std::string catalog = skills::build_catalog(skill_registry);
    if (!catalog.empty()) eng->append_user_context(std::move(catalog));
  }

  return BootContext{std::move(eng),
                     std::move(session),
                     std::move(facts),
                     std::move(memory),
                     std::move(skill_registry),
                     repl::commands::CommandRegistry::load(loaded.workdir)};
}

// True means the flag was given, even with an unknown type; the two cases differ only in the
// stream written to. Without the flag nothing is written.
bool handle_remote_flag(const Cli& cli, std::ostream& out, std::ostream& err) {
  if (!cli.remote) return false;
  if (*cli.remote == "vesk") {
    out << "Vesk Remote is not available in this build.\n";
    out.flush();
  } else {
    err << "Unknown remote type: " << *cli.remote << ". Use 'vesk'.\n";
    err.flush();
  }
  return true;
}

}  // namespace vesk::app
