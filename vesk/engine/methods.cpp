// Construction of the engine and the operations front ends call between and during turns.
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "vesk/engine/engine.h"
#include "vesk/engine/guards.h"
#include "vesk/log/tap.h"
#include "vesk/provider/factory/registry.h"
#include "vesk/teacher/narrate.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/timer.h"

namespace vesk::engine {
namespace {

// Gives the file name, without ".md", that set_agent_mode reads under .vesk/prompts in the home
// folder. Plan is the one whose stem differs from its plain name: its file is plan-readonly.md.
// The switch has no default, so a compiler with switch warnings on can point out a new mode; the
// return after it covers a value that matches no case.
std::string_view prompt_stem(permissions::AgentMode mode) {
  using permissions::AgentMode;
  switch (mode) {
    case AgentMode::Ask:
      return "ask";
    case AgentMode::Build:
      return "build";
    case AgentMode::Plan:
      return "plan-readonly";
    case AgentMode::Debug:
      return "debug";
    case AgentMode::Review:
      return "review";
    case AgentMode::FastLocal:
      return "fast-local";
    case AgentMode::Yolo:
      return "yolo";
  }
  return "ask";
}

}  // namespace

Engine::Engine(std::unique_ptr<provider::Provider> provider,
               permissions::PermissionRules permissions, std::filesystem::path cwd,
               config::IdentityConfig identity)
    : Engine(std::move(provider), tool::Registry(), std::move(permissions), std::move(cwd),
             std::move(identity)) {}

// agent_mode_ is derived from the member permissions_, not from the parameter, which has been
// moved from by then. Members are initialised in the order the class declares them, so
// permissions_ has to stay declared ahead of agent_mode_.
Engine::Engine(std::unique_ptr<provider::Provider> provider, tool::Registry registry,
               permissions::PermissionRules permissions, std::filesystem::path cwd,
               config::IdentityConfig identity)
    : provider_(std::move(provider)),
      registry_(std::move(registry)),
      permissions_(std::move(permissions)),
      cwd_(std::move(cwd)),
      identity_(std::move(identity)),
      agent_mode_(permissions::from_permission_mode(permissions_.mode)),
      retry_sleep_([](std::chrono::milliseconds d, std::stop_token stop) {
        return rt::sleep_for(d, std::move(stop));
      }) {}

namespace {
// Writes straight to stdout, so it keeps quiet while a UI is attached, and also when the usage so
// far shows no cache hits that a switch could lose.
void warn_cache_switch(const UsageSnapshot& usage, bool ui_attached) {
  if (!usage.had_cache_hits() || ui_attached) return;
  std::fputs((streaming_ui::styled("\x1b[33m", "! Model switch may invalidate prompt cache") + "\n")
                 .c_str(),
             stdout);
  std::fflush(stdout);
}
}  // namespace

// provider_ is replaced only once the new one has been built, so a failed switch leaves the old
// provider working. The cache warning comes first and is printed even if the switch then fails.
// "auto-route" takes no account of `model`.
Result<void> Engine::switch_provider(const std::string& name, const std::string& model) {
  warn_cache_switch(usage_, ui_attached_);
  if (name == "auto-route") {
    auto p = provider::factory::build_auto_route();
    if (!p) return fail(p.error());
    provider_ = std::move(*p);
    return {};
  }
  if (!name.empty() && name != "auto") {
    for (const auto& def : provider::factory::registry()) {
      if (def.id != name) continue;
      auto p = def.constructor(model);
      if (!p) return fail(p.error());
      // A constructor has three outcomes: an error, which is passed on, a provider, or a null
      // pointer, which leaves the loop and ends in the "unavailable" error below.
      if (*p) {
        provider_ = std::move(*p);
        return {};
      }
      break;
    }
  }
  return fail(Error::config(fmt::format("Provider '{}' is unavailable. Check API keys.", name)));
}

void Engine::set_model(std::string model) {
  warn_cache_switch(usage_, ui_attached_);
  provider_->set_model(std::move(model));
}

// Changes the mode and the permission mode together, then swaps the mode's prompt text inside
// identity_.system_rules, from where build_system_prompt can pick it up. With no home folder, or a
// file that is missing, unreadable or blank, the mode still changes and just brings no extra rule.
void Engine::set_agent_mode(permissions::AgentMode mode) {
  agent_mode_ = mode;
  permissions_.mode = permissions::permission_mode_of(mode);
  if (mode_prompt_) {
    // Runs before the early returns below, so the previous mode's text goes even when the new mode
    // has none. The rule is found by value, so mode_prompt_ must stay equal to the text that was
    // pushed.
    const std::string old = std::move(*mode_prompt_);
    mode_prompt_.reset();
    std::erase(identity_.system_rules, old);
  }
  auto home = platform::home_dir();
  if (!home) return;
  std::ifstream in(*home / ".vesk" / "prompts" / (std::string(prompt_stem(mode)) + ".md"),
                   std::ios::binary);
  if (!in) return;
  std::ostringstream buf;
  // An empty file sets the fail bit on buf, not on in, so it is caught by the empty check rather
  // than by in.bad().
  buf << in.rdbuf();
  if (in.bad()) return;
  std::string text(trim(buf.str()));
  if (text.empty()) return;
  // The rules get a copy first, because the next line moves the text away.
  identity_.system_rules.push_back(text);
  mode_prompt_ = std::move(text);
}

void Engine::queue_steer_inject(std::vector<std::string> texts) {
  std::lock_guard lock(steer_queue_->mutex);
  for (auto& t : texts) steer_queue_->texts.push_back(std::move(t));
}

// Takes the whole queue in one swap under the lock and pushes after releasing it, so a thread in
// queue_steer_inject waits only for the swap. Each text is delivered once, in the order it was
// queued.
void Engine::flush_steer_inject(session::Session& session) {
  std::vector<std::string> texts;
  {
    std::lock_guard lock(steer_queue_->mutex);
    texts.swap(steer_queue_->texts);
  }
  for (auto& t : texts) session.push_user(std::move(t));
}

// With no UI channel the event is dropped, and a failed send is ignored, so callers need not check
// for a front end.
void Engine::send_ui(repl::EngineEvent event) {
  if (ui_tx_) (void)ui_tx_->send(std::move(event));
}

void Engine::tap_log(const EmbedEvent& event) {
  log::tap::append(log_sink_, event);
  // Narration does not depend on a log: the note reaches the front end either way, after the
  // event's own record.
  std::optional<std::string> note = teacher::teach(event);
  if (!note) return;
  // The log gets a copy, since the note itself is moved into the UI event next.
  if (log_sink_) (void)log_sink_->append(log::LogEvent{log::LogEvent::Teaching{*note}});
  send_ui({repl::EngineEvent::Teaching{std::move(*note)}});
}

// Logging comes first because the send moves the event away; it happens even when no embedder is
// connected.
void Engine::emit_embed(EmbedEvent event) {
  tap_log(event);
  if (embed_tx_) (void)embed_tx_->send(std::move(event));
}

void Engine::emit_committed_text(const std::string& text, bool json_mode,
                                 streaming_ui::StreamingState& streaming) {
  text_delta_emit(text, json_mode, streaming);
  send_ui({repl::EngineEvent::Complete{}});
}

namespace {

// The first text block of the newest user message that has one.
std::string memory_query(const session::Session& session) {
  const auto& messages = session.messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    for (const auto& b : it->content) {
      // A user message without a text block, such as one holding only tool results, is passed over
      // and the search goes on to an older one.
      if (const auto* t = b.get_if<provider::ContentBlock::Text>()) return t->text;
    }
  }
  return {};
}

}  // namespace

std::string Engine::memory_block(const session::Session& session) const {
  if (!memory_ || !memory_->inject) return {};
  const memory::MemoryContext context = memory_->context_for(memory_query(session));
  if (context.hits.empty()) return {};
  return context.render();
}

// Unlike memory_block, this does not look at `inject`: turns are captured even while recalled
// memories are kept out of the prompt.
void Engine::capture_turn_memory(const session::Session& session,
                                 const std::string& assistant_text) {
  if (!memory_) return;
  memory_->capture_turn_now(
      session.id(), turns_completed_,
      fmt::format("User: {}\nAssistant: {}", memory_query(session), assistant_text));
}

// Returns early without an embedder, which also keeps the failure out of the log, as emit_embed
// would record it. Done follows the error to close the sequence.
void Engine::report_embed_failure(const Error& error) {
  if (!embed_tx_) return;
  emit_embed({EmbedEvent::Error{error.display()}});
  emit_embed({EmbedEvent::Done{}});
}

// Asks the model with an empty system prompt and no tools, session id or token limit. Text deltas
// are joined and other events ignored until Done or the end of the stream. An error item discards
// the text gathered so far. A blank answer is a success holding nothing; any other is returned
// untrimmed.
Result<std::optional<std::string>> Engine::query_model(
    std::span<const provider::ApiMessage> messages) {
  auto rx = provider_->stream("", messages, {}, std::nullopt, std::nullopt);
  if (!rx) return fail(rx.error());
  std::string buf;
  while (auto item = rx->recv()) {
    if (!*item) return fail(item->error());
    const provider::Event& e = **item;
    if (const auto* t = e.get_if<provider::Event::TextDelta>()) buf += t->text;
    if (e.is<provider::Event::Done>()) break;
  }
  if (trim(buf).empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(buf));
}

}  // namespace vesk::engine
