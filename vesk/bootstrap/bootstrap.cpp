// The session bootstrap.
#include "vesk/bootstrap/bootstrap.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "vesk/engine/tool_budget.h"
#include "vesk/log/insights.h"
#include "vesk/log/tap.h"
#include "vesk/log/trace_emit.h"
#include "vesk/monitor/monitor.h"
#include "vesk/permissions/permissions.h"
#include "vesk/permissions/session_rules.h"
#include "vesk/provider/resolver/env_file.h"
#include "vesk/reasoning/keys.h"
#include "vesk/reasoning/store.h"
#include "vesk/sampling/keys.h"
#include "vesk/sampling/store.h"
#include "vesk/teacher/keys.h"
#include "vesk/teacher/store.h"
#include "vesk/util/notice.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"

namespace vesk::app {

const char* const kMemoryDisabledNote =
    "Memory system (disabled):\n"
    "- /memory on — enable memory capture + recall\n"
    "- /memory status — show memory state\n"
    "- /memory remember <text> — save a note\n"
    "- /memory recall <query> — search saved notes\n"
    "- /memory forget <id> — remove a note\n"
    "Memory is available but currently turned off.";

namespace {

// The rules files of the session, with their warnings on standard error. Only a session at a
// console, started without a prompt, can be asked whether to trust a project's file.
permissions::SessionRules load_rules(const config::LoadedConfig& loaded, const Cli& cli) {
  permissions::SessionRulesRequest req;
  req.project_dir = loaded.workdir;
  req.home = platform::home_dir();
  req.configured_mode = loaded.config.security.permission_mode;
  req.cli_mode = cli.permission_mode;
  if (!cli.prompt && !cli.json && ::isatty(0) == 1 && ::isatty(2) == 1) {
    req.ask = [](const std::string& question) {
      fmt::print(stderr, "{} ", question);
      std::fflush(stderr);
      std::string line;
      for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n';) line += c;
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      while (!line.empty() && line.front() == ' ') line.erase(0, 1);
      return line == "y" || line == "Y" || line == "yes" || line == "Yes" || line == "YES";
    };
  }
  permissions::SessionRules rules = permissions::load_session_rules(req);
  for (const auto& w : rules.warnings) util::notice::config_note(w);
  return rules;
}

// Keys that start-up read from ~/.vesk/vesk.env into the environment are for this program's
// own clients, not for the commands the model runs. Only a value start-up itself set is
// withheld: what the user started the program with passes unchanged.
void withhold_startup_secrets() {
  auto file = provider::env_file::parse_env_file(provider::env_file::env_file_path());
  if (!file) return;
  std::vector<std::string> names;
  for (const auto& [key, value] : *file) {
    const char* now = std::getenv(key.c_str());
    if (now == nullptr) continue;
    const auto initial = rt::initial_env(key);
    if (!initial || *initial != now) names.push_back(key);
  }
  rt::withhold_from_shells(names);
}

}  // namespace

BootContext bootstrap(const config::LoadedConfig& loaded, std::unique_ptr<provider::Provider> p,
                      const Cli& cli) {
  const config::AppConfig& c = loaded.config;
  teacher::keys::seed_flags(teacher::store::load_config());
  reasoning::keys::seed_flags(reasoning::store::load_config());
  sampling::keys::seed_flags(sampling::store::load_config());

  permissions::SessionRules session_rules = load_rules(loaded, cli);
  withhold_startup_secrets();

  session::Session session = session::Session::create(loaded.workdir);
  session::metadata::stamp_branch(session, loaded.workdir);
  session::metadata::stamp_provider_model(session, c.provider.default_, std::string(p->model()));

  auto eng = std::make_unique<engine::Engine>(std::move(p), std::move(session_rules.rules),
                                              loaded.workdir, c.identity);
  eng->set_rules_file(session_rules.save_to);
  eng->set_file_mode(session_rules.file_mode);
  eng->set_user_context(c.user_context);

  // The event log: the engine, the monitors and the trace emitter share the session's sink,
  // and a session without one (logging off, no home, an unwritable file) logs nothing.
  const auto insights = log::insights::store::load_config();
  std::shared_ptr<log::EventSink> sink;
  if (insights.logging) sink = log::tap::open_for_session(session.id());
  monitor::registry().set_sink(sink);
  log::trace::set_sink(sink);
  log::insights::keys::seed_flags(insights);
  eng->set_log_sink(std::move(sink));
  if (cli.rounds) eng->set_max_rounds(*cli.rounds);

  // An error opening memory is dropped: the conversation runs without it.
  auto opened = memory::MemoryRuntime::open(c.memory);
  if (opened && *opened) {
    const auto& m = *opened;
    eng->append_user_context(fmt::format(
        "Memory system (capture={}, inject={}):\n- /memory status — show memory state\n- /memory "
        "remember <text> — save a note\n- /memory recall <query> — search saved notes\n- "
        "/memory forget <id> — remove a note\n- /memory on|off — toggle memory\nRecalled "
        "context appears in <memory> tags when inject is on.",
        m->capture ? "on" : "off", m->inject ? "on" : "off"));
    eng->set_memory(std::move(*opened));
  } else {
    eng->append_user_context(kMemoryDisabledNote);
  }

  skills::SkillRegistry skill_registry = skills::SkillRegistry::load(loaded.workdir);
  const auto budget = engine::tool_budget::store::load_config();
  const bool local = std::find(budget.local_providers.begin(), budget.local_providers.end(),
                               c.provider.default_) != budget.local_providers.end();
  const char* disable = std::getenv("VESK_DISABLE_TOOLS");
  if (!local && !(disable != nullptr && std::string_view(disable) == "1")) {
    std::string catalog = skills::build_catalog(skill_registry);
    if (!catalog.empty()) eng->append_user_context(std::move(catalog));
  }

  return BootContext{std::move(eng), std::move(session), std::move(skill_registry),
                     repl::commands::CommandRegistry::load(loaded.workdir)};
}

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
