// The handlers of the informational and housekeeping commands, and the table that binds every
// handler of this module to its command name.
#include <fmt/format.h>
#include <unistd.h>

#include <iostream>

#include "vesk/config/save.h"
#include "vesk/doctor/doctor.h"
#include "vesk/mcp/command.h"
#include "vesk/orchestrator/orchestrator.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/settings/defaults_cmd.h"
#include "vesk/repl/commands/settings/screen.h"
#include "vesk/repl/commands/settings_picker.h"
#include "vesk/repl/widgets/context_stat/context_stat.h"
#include "vesk/tips/tips.h"
#include "vesk/ui/ui.h"

namespace vesk::repl::commands {

namespace session_cmd {
void handle_add_dir(session::Session& session, skills::SkillRegistry& skills,
                    CommandRegistry& commands, const std::optional<std::string>& args) {
  namespace fs = std::filesystem;
  if (!args) {
    std::cout << "\x1b[33mUsage:\x1b[0m /add-dir <path>\n"
              << "\x1b[90mCurrent:\x1b[0m " << session.workdir().string() << "\n\n"
              << std::flush;
    return;
  }
  std::error_code ec;
  const fs::path canon = fs::canonical(fs::path(*args), ec);
  if (ec) {
    std::cout << "\x1b[31mCannot find directory:\x1b[0m " << *args << "\n" << std::flush;
    return;
  }
  if (!fs::is_directory(canon, ec)) {
    std::cout << "\x1b[31mNot a directory:\x1b[0m " << *args << "\n" << std::flush;
    return;
  }
  session.set_workdir(canon);
  skills.reload(canon);
  commands.reload(canon);
  std::cout << fmt::format(
                   "\x1b[32mWorking directory set to:\x1b[0m {} ({} skills, {} commands "
                   "loaded)\n",
                   canon.string(), skills.skills().size(), commands.commands().size())
            << std::flush;
}
}  // namespace session_cmd

// The sibling files' handlers.
namespace builtin {
Result<bool> compact(CommandCtx ctx);
Result<bool> export_(CommandCtx ctx);
Result<bool> trace(CommandCtx ctx);
Result<bool> events(CommandCtx ctx);
Result<bool> monitor(CommandCtx ctx);
Result<bool> agents(CommandCtx ctx);
Result<bool> rewind(CommandCtx ctx);
Result<bool> diff(CommandCtx ctx);
Result<bool> commit(CommandCtx ctx);
Result<bool> review(CommandCtx ctx);
Result<bool> bughunter(CommandCtx ctx);
Result<bool> plan(CommandCtx ctx);
Result<bool> advisor(CommandCtx ctx);
Result<bool> copy(CommandCtx ctx);
Result<bool> session(CommandCtx ctx);
Result<bool> recap(CommandCtx ctx);
Result<bool> distill(CommandCtx ctx);
Result<bool> memory(CommandCtx ctx);
Result<bool> model(CommandCtx ctx);
Result<bool> providers(CommandCtx ctx);
Result<bool> switch_(CommandCtx ctx);
Result<bool> why_model(CommandCtx ctx);
Result<bool> auto_route(CommandCtx ctx);
Result<bool> detect(CommandCtx ctx);
Result<bool> preset(CommandCtx ctx);
Result<bool> reasoning(CommandCtx ctx);
Result<bool> sampling(CommandCtx ctx);
Result<bool> request_(CommandCtx ctx);
Result<bool> toolchoice(CommandCtx ctx);
Result<bool> format(CommandCtx ctx);
Result<bool> mode(CommandCtx ctx);
Result<bool> insights_(CommandCtx ctx);
Result<bool> computer(CommandCtx ctx);

namespace {

Result<bool> help(CommandCtx) {
  help::print_help();
  return false;
}
Result<bool> exit(CommandCtx) { return true; }
Result<bool> clear(CommandCtx) {
  std::cout << "\x1b[2J\x1b[H" << std::flush;
  return false;
}
Result<bool> tools(CommandCtx) {
  ui::info::print_tools();
  std::cout.flush();
  return false;
}
Result<bool> skills_(CommandCtx ctx) {
  help::print_skills(ctx.skills);
  return false;
}
Result<bool> config(CommandCtx ctx) {
  auto r = ui::info::print_config(ctx.config);
  std::cout.flush();
  if (!r) return fail(std::move(r.error()));
  return false;
}
Result<bool> login(CommandCtx) {
  std::cout << "Auth: set one of these env vars before launching:\n"
               "  ANTHROPIC_API_KEY   — Anthropic Claude\n"
               "  OPENROUTER_API_KEY  — OpenRouter (any model)\n"
               "  OPENAI_API_KEY      — OpenAI GPT\n"
               "  GROQ_API_KEY        — Groq fast inference\n"
               "  Or: vesk -p ollama   — local models, no key needed\n"
               "\n"
            << std::flush;
  return false;
}
Result<bool> context(CommandCtx ctx) {
  const engine::UsageCopy u = ctx.engine.usage_snapshot();
  std::cout << widgets::context_stat::report::build::report(
                   u.usage, u.updated_at, ctx.engine.provider_name(), ctx.engine.provider_model(),
                   config::cache_ttl_secs())
            << "\n"
            << std::flush;
  return false;
}
Result<bool> doctor(CommandCtx) {
  auto failed = ::vesk::doctor::run_checks();
  if (!failed)
    std::cout << "\x1b[31mDoctor failed: " << failed.error().display() << "\x1b[0m\n";
  else if (*failed > 0)
    std::cout << "\x1b[33m" << *failed << " check(s) failed\x1b[0m\n";
  std::cout << std::flush;
  return false;
}
// Typed alone: the interactive list on a console, else the plain listing.
Result<bool> settings(CommandCtx ctx) {
  if (ctx.args) {
    if (auto r = settings::screen::handle_args(*ctx.args, ctx.config); !r) return fail(r.error());
    return false;
  }
  auto rows = settings::options::setting_options(ctx.config);
  if (!::isatty(STDIN_FILENO)) {
    settings::screen::print_settings_menu_with_options(ctx.config, rows);
    return false;
  }
  if (auto r = settings_picker::run(ctx.config, std::move(rows), ctx.keys); !r)
    return fail(r.error());
  return false;
}
Result<bool> defaults(CommandCtx ctx) {
  if (ctx.args) {
    defaults_cmd::run(*ctx.args, ctx.config);
  } else {
    defaults_cmd::print_usage(ctx.config);
  }
  return false;
}
Result<bool> permissions_(CommandCtx ctx) {
  if (ctx.args) {
    permissions_cmd::run(*ctx.args, ctx.engine.permissions(), ctx.engine.file_mode());
  } else {
    permissions_cmd::print_status(ctx.engine.permissions());
  }
  return false;
}
Result<bool> undo(CommandCtx ctx) {
  std::cout << (ctx.session.restore_snapshot()
                    ? "\x1b[32mUndo:\x1b[0m restored to previous state\n\n"
                    : "\x1b[33mNothing to undo.\x1b[0m\n\n")
            << std::flush;
  return false;
}
Result<bool> add_dir(CommandCtx ctx) {
  session_cmd::handle_add_dir(ctx.session, ctx.skills, ctx.commands, ctx.args);
  return false;
}
// Only storing a token can fail the command (the file cannot be read or written); the
// dispatcher reports that error.
Result<bool> mcp_cmd(CommandCtx ctx) {
  auto r = mcp::run_mcp_command(ctx.args.value_or(""), std::cout);
  std::cout << std::flush;
  if (!r) return fail(Error::io_message(std::move(r.error())));
  return false;
}

Result<bool> orchestrator_cmd(CommandCtx ctx) {
  orchestrator::command(ctx.args);
  return false;
}

}  // namespace

std::vector<std::pair<std::string, Handler>> handlers() {
  // clang-format off
  return {{"/help", help},
          {"/exit", exit},
          {"/clear", clear},
          {"/tools", tools},
          {"/skills", skills_},
          {"/config", config},
          {"/providers", providers},
          {"/login", login},
          {"/context", context},
          {"/doctor", doctor},
          {"/settings", settings},
          {"/defaults", defaults},
          {"/permissions", permissions_},
          {"/undo", undo},
          {"/add-dir", add_dir},
          {"/compact", compact},
          {"/export", export_},
          {"/trace", trace},
          {"/events", events},
          {"/monitor", monitor},
          {"/agents", agents},
          {"/rewind", rewind},
          {"/diff", diff},
          {"/commit", commit},
          {"/review", review},
          {"/bughunter", bughunter},
          {"/plan", plan},
          {"/advisor", advisor},
          {"/copy", copy},
          {"/session", session},
          {"/recap", recap},
          {"/distill", distill},
          {"/memory", memory},
          {"/model", model},
          {"/switch", switch_},
          {"/why-model", why_model},
          {"/auto-route", auto_route},
          {"/detect", detect},
          {"/preset", preset},
          {"/reasoning", reasoning},
          {"/sampling", sampling},
          {"/request", request_},
          {"/toolchoice", toolchoice},
          {"/format", format},
          {"/mode", mode},
          {"/insights", insights_},
          {"/orchestrator", orchestrator_cmd},
          {"/computer", computer},
          {mcp::kMcpCommandName, mcp_cmd}};
  // clang-format on
}

}  // namespace builtin

}  // namespace vesk::repl::commands
