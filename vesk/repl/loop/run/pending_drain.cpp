// The deferred actions that open the pickers, run a slash command, cycle the agent mode, rewind
// and restore checkpoints.
#include <fmt/format.h>

#include "vesk/engine/engine.h"
#include "vesk/permissions/permissions.h"
#include "vesk/repl/commands/commands.h"
#include "vesk/repl/commands/confirm.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/repl/loop/run/switching/switching.h"
#include "vesk/repl/term/ansi.h"
#include "vesk/repl/term/capture.h"
#include "vesk/repl/term/init.h"
#include "vesk/session/session.h"
#include "vesk/tui/control.h"

namespace vesk::repl::loop::run {

namespace slash_commands {

// The slash-command dispatcher with the session's registries and the terminal's events.
Result<bool> handle_cmd(std::string_view line, LoopContext& cx) {
  static skills::SkillRegistry no_skills;
  static commands::CommandRegistry no_commands;
  static const config::LoadedConfig no_config;
  return commands::handle_cmd(line, cx.engine, cx.session, cx.loaded ? *cx.loaded : no_config,
                              cx.skills ? *cx.skills : no_skills,
                              cx.user_commands ? *cx.user_commands : no_commands,
                              &cx.poller.events);
}

}  // namespace slash_commands

namespace pending_drain {

namespace {

bool is_unicode_space(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The line up to its first white-space character (ASCII or one of the Unicode spaces).
std::string command_name(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > line.size()) break;
    char32_t c = b < 0x80 ? b : b < 0xE0 ? (b & 0x1F) : b < 0xF0 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (line[i + k] & 0x3F);
    if (is_unicode_space(c)) break;
    i += len;
  }
  return std::string(line.substr(0, i));
}

std::string trim_end(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// /settings alone opens the interactive list; its edit forms hand the terminal to an editor.
bool owns_terminal(std::string_view line) {
  const auto args = commands::help::split_cmd(line).second;
  return !args || *args == "edit" || *args == "edit --global" || *args == "edit --local";
}

// Prompts of the conversation: user messages that start with text (tool results do not).
bool is_prompt(const provider::ApiMessage& m) {
  return m.role == "user" && !m.content.empty() &&
         m.content.front().get_if<provider::ContentBlock::Text>();
}

void truncate_session_to_prompt(session::Session& session, std::size_t n) {
  auto& msgs = session.messages_mut();
  std::size_t seen = 0;
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    if (!is_prompt(msgs[i])) continue;
    if (seen++ == n) {
      msgs.erase(msgs.begin() + static_cast<std::ptrdiff_t>(i), msgs.end());
      return;
    }
  }
}

}  // namespace

namespace slash_command {

void handle(LoopContext& cx, const std::string& line) {
  AppState& s = cx.state;
  const std::string name = command_name(line);
  if (name == "/recap" || name == "/export" || name == "/compact" || name == "/distill") {
    s.toast(fmt::format("⟳ {}", name), 90);
    s.dirty = true;
  }
  // The settings list and the settings editor draw on the terminal themselves; every other
  // form of /settings prints text that belongs in the transcript.
  const bool draws_itself = name == "/settings" && owns_terminal(line);
  std::optional<term::StdoutCapture> capture =
      draws_itself ? std::nullopt : term::StdoutCapture::start();
  auto take_output = [&] {
    std::string out = trim_end(term::strip_ansi(std::move(*capture).finish()));
    capture.reset();
    if (!out.empty()) s.history.add_command_run(line, std::move(out));
  };
  // A question must be on the screen before the command waits for its answer.
  commands::confirm::QuestionHook show_question([&] {
    if (!capture) return;
    take_output();
    s.dirty = true;
    (void)render::render_if_dirty(cx.terminal, s);
    if (auto again = term::StdoutCapture::start()) capture.emplace(std::move(*again));
  });
  Result<bool> r = slash_commands::handle_cmd(line, cx);
  if (!r) s.history.add_error(fmt::format("{}", r.error().display()));
  if (draws_itself) s.needs_clear = true;
  if (capture) take_output();
  after_command(cx);
  if (r && *r) s.should_quit = true;
  s.dirty = true;
}

}  // namespace slash_command

void after_command(LoopContext& cx) {
  AppState& s = cx.state;
  (void)tui::control::enable_raw_mode(term::terminal_fd());
  if (auto n = cx.engine.take_pending_restore()) s.pending = PendingAsync::RestoreCheckpoint{*n};
  s.model = cx.engine.provider_model();
  vesk::session::metadata::stamp_provider_model(cx.session, cx.engine.provider_name(), s.model);
  s.mode_label = agent_mode_to_label(cx.engine.agent_mode());
  s.dirty = true;
}

void handle_open_model_picker(AppState& s, const engine::Engine& engine) {
  open_pickers::open_model_picker(s, engine);
}

void handle_open_provider_picker(AppState& s, const engine::Engine& engine) {
  open_pickers::open_provider_picker(s, engine);
}

namespace toggle_mode {
void handle(engine::Engine& engine, AppState& s) {
  const permissions::AgentMode next = permissions::cycle(engine.agent_mode());
  engine.set_agent_mode(next);
  s.mode_label = agent_mode_to_label(next);
  s.dirty = true;
}
}  // namespace toggle_mode

namespace rewind {
void handle(AppState& s, session::Session& session, engine::Engine& engine, std::size_t n) {
  // The notes come after the cut, which would otherwise remove them with the rest of the turns.
  s.history.truncate_to_prompt_turns(n);
  truncate_session_to_prompt(session, n);
  if (checkpoint::ShadowCheckpoint* cp = engine.checkpoint()) {
    engine.set_turns_completed(n);
    // The tree goes back to how it was when the first undone turn began.
    if (auto r = cp->restore_turn_start(n, engine.cwd()); !r) {
      s.history.add_error("rewind restore failed: " + r.error().display());
    } else {
      s.history.add_system_info(fmt::format("rewind: working tree restored for turn {}", n));
      if (auto note = cp->removed_note(*r, engine.cwd()); !note.empty())
        s.history.add_system_info(note);
    }
  } else {
    s.history.add_system_info("rewind: no checkpoint — conversation truncated only");
  }
  s.rewind.reset();
  s.dirty = true;
}
}  // namespace rewind

namespace restore_checkpoint {
void handle(AppState& s, engine::Engine& engine, std::uint64_t number) {
  checkpoint::ShadowCheckpoint* cp = engine.checkpoint();
  if (!cp) {
    s.history.add_error("rewind: checkpoints not enabled");
  } else if (auto r = cp->restore(number, engine.cwd()); !r) {
    s.history.add_error("rewind restore failed: " + r.error().display());
  } else {
    s.history.add_system_info(fmt::format("Restored to checkpoint #{}.", number));
    if (auto note = cp->removed_note(*r, engine.cwd()); !note.empty())
      s.history.add_system_info(note);
  }
  s.dirty = true;
}
}  // namespace restore_checkpoint

}  // namespace pending_drain

}  // namespace vesk::repl::loop::run
