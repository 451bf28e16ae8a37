// The agent: one provider, tool registry, permission rules and working directory, and the turn
// loop that runs rounds of request, streamed answer and tool calls over a Session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "vesk/checkpoint/shadow.h"
#include "vesk/config/types.h"
#include "vesk/engine/types.h"
#include "vesk/engine/usage_snapshot.h"
#include "vesk/hooks/hooks.h"
#include "vesk/log/event_sink.h"
#include "vesk/memory/memory_runtime.h"
#include "vesk/permissions/permissions.h"
#include "vesk/provider/provider.h"
#include "vesk/provider/request_settings.h"
#include "vesk/session/session.h"
#include "vesk/streaming_ui/streaming.h"
#include "vesk/tool/registry.h"
#include "vesk/turn_events/embed.h"
#include "vesk/turn_events/engine_event.h"
#include "vesk/util/error.h"

namespace vesk::engine {

// What the tool round gets back: one result per call, the allow patterns the user approved
// with "always" during the round, and whether the user declined a call (no later call of the
// round runs, and the turn ends with the results).
struct ToolRoundResults {
  std::vector<session::ToolResultRecord> results;
  std::vector<std::string> approved_patterns;
  bool declined = false;
};

// Carries the turn thread's per-thread state to the pool threads of a concurrent run: called on
// the turn's thread, it returns a runner that each pool thread runs its call through.
struct CallContext {
  using Runner = std::function<void(const std::function<void()>&)>;
  using Capture = std::function<Runner()>;
};

// The separate result of a time-limited turn whose limit passed first.
struct TimeLimitExpired {
  std::chrono::seconds limit;
};

// The steering texts typed while a turn runs; the front end holds a second handle.
struct SteerQueue {
  std::mutex mutex;
  std::vector<std::string> texts;
};

class Engine {
 public:
  // Builds the registry from the tool registrations.
  Engine(std::unique_ptr<provider::Provider> provider, permissions::PermissionRules permissions,
         std::filesystem::path cwd, config::IdentityConfig identity);
  // Over a registry the caller built (tests, hosts with their own tool set).
  Engine(std::unique_ptr<provider::Provider> provider, tool::Registry registry,
         permissions::PermissionRules permissions, std::filesystem::path cwd,
         config::IdentityConfig identity);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- provider, model and mode ---
  std::string provider_name() const { return std::string(provider_->name()); }
  std::string provider_model() const { return std::string(provider_->model()); }
  bool supports_images() const { return provider_->supports_images(); }
  Result<void> switch_provider(const std::string& name, const std::string& model);
  // Puts a provider that the caller built in place of the current one.
  void set_provider(std::unique_ptr<provider::Provider> provider) {
    provider_ = std::move(provider);
  }
  void set_model(std::string model);
  void set_agent_mode(permissions::AgentMode mode);
  permissions::AgentMode agent_mode() const { return agent_mode_; }
  const permissions::PermissionRules& permissions() const { return permissions_; }
  // `/permissions` changes the running session's rules in place.
  permissions::PermissionRules& permissions() { return permissions_; }
  const config::IdentityConfig& identity() const { return identity_; }
  const provider::Provider& provider() const { return *provider_; }
  const tool::Registry& registry() const { return registry_; }
  const std::filesystem::path& cwd() const { return cwd_; }

  // --- wiring ---
  void set_log_sink(std::shared_ptr<log::EventSink> sink) { log_sink_ = std::move(sink); }
  void set_ui_sender(repl::EngineEventSender tx) {
    ui_tx_ = std::move(tx);
    ui_attached_ = true;
  }
  void set_embed_sender(std::optional<EmbedSender> tx) { embed_tx_ = std::move(tx); }
  void set_user_context(std::vector<std::string> lines) { user_context_ = std::move(lines); }
  void append_user_context(std::string line) { user_context_.push_back(std::move(line)); }
  // The long-term memory slot: its context closes every request's system prompt while inject
  // is on, and finished turns are captured into it.
  void set_memory(std::optional<memory::MemoryRuntime> runtime) { memory_ = std::move(runtime); }
  memory::MemoryRuntime* memory() { return memory_ ? &*memory_ : nullptr; }
  // The memory block for the session's latest prompt; empty without a hit.
  std::string memory_block(const session::Session& session) const;
  const std::vector<std::string>& user_context() const { return user_context_; }
  void set_max_rounds(std::uint64_t n) { max_rounds_ = n; }
  void set_checkpoint(std::shared_ptr<checkpoint::ShadowCheckpoint> store) {
    checkpoint_ = std::move(store);
  }
  checkpoint::ShadowCheckpoint* checkpoint() const { return checkpoint_.get(); }
  // The checkpoint /rewind asked for; the interactive session restores it after the command.
  void set_pending_restore(std::uint64_t number) { pending_restore_ = number; }
  std::optional<std::uint64_t> take_pending_restore() {
    return std::exchange(pending_restore_, {});
  }
  // Hooks of this engine in place of the process-wide hooks file (hosts and tests).
  void set_hooks(hooks::HookEvents events) { hooks_ = std::move(events); }
  // The rules file an "always" answer adds its rule to (else the user's own under the home
  // directory): the one the session's rules came from.
  void set_rules_file(std::filesystem::path file) { rules_file_ = std::move(file); }
  // The mode the session has without a one-run choice (the command line's mode, an agent
  // mode): a rules file that an "always" answer creates holds no looser one.
  void set_file_mode(permissions::PermissionMode mode) { file_mode_ = mode; }
  std::optional<permissions::PermissionMode> file_mode() const { return file_mode_; }
  // Nobody answers this engine's questions in person (the front end refuses each one): such a
  // refusal is no decline of the user's, and the turn goes on with it.
  void set_unattended(bool unattended) { unattended_ = unattended; }
  // Whether standard input is a console a permission question can be put to.
  void set_console_probe(std::function<bool()> probe) { console_probe_ = std::move(probe); }
  // Hosts whose tools keep per-thread state (the file tools' engine scope) install this.
  void set_call_context(CallContext::Capture capture) { call_context_ = std::move(capture); }
  std::uint64_t max_rounds() const { return max_rounds_; }

  // --- steering, events, bookkeeping ---
  std::shared_ptr<SteerQueue> steer_queue() const { return steer_queue_; }
  void queue_steer_inject(std::vector<std::string> texts);
  void flush_steer_inject(session::Session& session);
  void emit_embed(EmbedEvent event);
  void tap_log(const EmbedEvent& event);
  void emit_committed_text(const std::string& text, bool json_mode,
                           streaming_ui::StreamingState& streaming);
  void capture_turn_memory(const session::Session& session, const std::string& assistant_text);
  void report_embed_failure(const Error& error);
  std::optional<std::uint64_t> last_turn_ms() const { return usage_.duration_ms(); }
  UsageCopy usage_snapshot() const { return usage_.get(); }
  const UsageSnapshot& usage() const { return usage_; }
  std::uint64_t turns_completed() const { return turns_completed_; }
  // A rewind to an earlier turn numbers the following checkpoints from that turn.
  void set_turns_completed(std::uint64_t n) { turns_completed_ = n; }
  bool interrupted() const { return interrupted_.load(); }
  // The line display's record of the last turn, for the line-mode expand key.
  std::optional<streaming_ui::TurnDisplay>& last_turn_display() { return turn_display_; }

  // --- turns: the user message is already in the session ---
  Result<void> run_turn(session::Session& session);
  Result<void> run_turn_capped(session::Session& session, std::optional<std::uint32_t> max_tokens);
  // Newline-delimited JSON events on standard output.
  Result<void> run_turn_json(session::Session& session);
  // As run_turn; `stop` abandons the turn at the wait it is in (the full-screen session runs
  // the turn on a task of its own and stops it when the session ends).
  Result<void> run_turn(session::Session& session, std::stop_token stop);
  // run_turn raced against a timer; on expiry the turn is abandoned at its current wait.
  std::expected<Result<void>, TimeLimitExpired> run_turn(session::Session& session,
                                                         std::chrono::seconds limit);

  // --- side query: no system prompt, no tools; absent when the answer is blank ---
  Result<std::optional<std::string>> query_model(std::span<const provider::ApiMessage> messages);

  // The sleep between request retries; tests replace it to keep time out of the picture.
  using SleepFn = std::function<bool(std::chrono::milliseconds, std::stop_token)>;
  void set_retry_sleep(SleepFn sleep) { retry_sleep_ = std::move(sleep); }

  // --- round operations, public for the front ends that build on them ---
  void prepare_round(std::uint64_t round, session::Session& session, TurnProjection& projection);
  std::optional<provider::ToolChoice> round0_tool_choice(const session::Session& session,
                                                         const TurnProjection& projection);
  TurnProjection open_turn_projection(const session::Session& session);
  using NameSet = std::set<std::string, std::less<>>;
  AdvertisedTools advertised_tools(bool tools_on, bool image_direct, const NameSet& used,
                                   const NameSet& widened);
  AssembledTurn assemble_turn(const session::Session& session, bool tools_on, bool image_direct,
                              const NameSet& used, const NameSet& widened);

  // --- tool calls of one round ---
  ToolRoundResults execute_tools(const std::vector<session::ToolCallRecord>& calls);
  // None when the call may run, else its refusal. `name` is the tool's own name once the
  // registry knows the call's name, so an alias meets the same rules as the tool. An "always"
  // answer and a "no" are noted in `round`.
  std::optional<session::ToolResultRecord> permission_gate(const std::string& id,
                                                           const std::string& name,
                                                           const nlohmann::json& input,
                                                           ToolRoundResults& round);
  // Empty when nobody can be asked.
  std::optional<permissions::PromptChoice> ask_permission(const std::string& name,
                                                          const nlohmann::json& input);
  void snap_if_mutating(std::string_view tool_name);
  // The command of a shell call (by its tool's own name), for the transcript; empty otherwise.
  std::string shell_command(const session::ToolCallRecord& call) const;

 private:
  struct Turn;  // the per-turn state of run_turn_internal

  Result<void> run_turn_internal(session::Session& session, std::optional<std::uint32_t> max_tokens,
                                 bool json_mode);
  Result<void> run_round_loop(Turn& t);
  bool filter_round(const RoundOutput& round, Turn& t);
  bool text_round(std::uint64_t round, const std::string& text, Turn& t);
  // Returns whether the turn goes on; an error ends it.
  Result<bool> execute_tool_round(std::uint64_t round, const RoundOutput& out, Turn& t);
  std::size_t execute_batch(const std::vector<session::ToolCallRecord>& calls, std::size_t start,
                            ToolRoundResults& out);
  session::ToolResultRecord run_approved(const session::ToolCallRecord& call);
  session::ToolResultRecord run_pipeline(const tool::Tool& tool,
                                         const session::ToolCallRecord& call);
  const hooks::HookEvents& hooks_config() const;
  void push_unanswered_as_interrupted(session::Session& session,
                                      const std::vector<session::ToolCallRecord>& calls,
                                      std::vector<session::ToolResultRecord> done);

  // model round
  Result<RoundOutput> stream_one(std::uint64_t round, Turn& t, bool needs_tool);
  Result<provider::EventStream> stream_round(std::uint64_t round, Turn& t);
  Result<RoundOutput> handle_stream(provider::EventStream rx, Turn& t, bool needs_tool);

  // stream handling
  bool route(const provider::Event& event, Turn& t, StreamAccumulator& acc, bool needs_tool);
  void text_delta_emit(const std::string& text, bool json_mode,
                       streaming_ui::StreamingState& streaming);
  bool interrupt_consume(bool json_mode, streaming_ui::StreamingState& streaming,
                         StreamAccumulator& acc);
  // Takes an interrupt raised since the last request; true ends the turn as interrupted.
  bool interrupt_at_round_start(Turn& t);
  bool interrupt_tick(bool quiet, bool json_mode, streaming_ui::StreamingState& streaming,
                      StreamAccumulator& acc);

  // guards and turn end
  bool stop_on_repeated_tool_failure(Turn& t);
  bool stop_on_stuck_loop(Turn& t);
  void guard_end(const std::string& message, Turn& t);
  void finish_turn(bool json_mode, streaming_ui::StreamingState& streaming,
                   streaming_ui::TurnDisplay& display);
  Error handle_max_rounds(bool json_mode);

  void send_ui(repl::EngineEvent event);
  bool abandoned() const { return turn_stop_.stop_requested(); }

  std::unique_ptr<provider::Provider> provider_;
  tool::Registry registry_;
  permissions::PermissionRules permissions_;
  std::optional<std::filesystem::path> rules_file_;
  std::optional<permissions::PermissionMode> file_mode_;
  bool unattended_ = false;
  std::filesystem::path cwd_;
  config::IdentityConfig identity_;
  std::vector<std::string> user_context_;
  std::optional<streaming_ui::TurnDisplay> turn_display_;
  std::optional<std::string> mode_prompt_;
  std::shared_ptr<SteerQueue> steer_queue_ = std::make_shared<SteerQueue>();
  std::optional<repl::EngineEventSender> ui_tx_;
  std::optional<EmbedSender> embed_tx_;
  std::shared_ptr<log::EventSink> log_sink_;
  std::uint64_t turns_completed_ = 0;
  std::optional<memory::MemoryRuntime> memory_;
  UsageSnapshot usage_;
  std::uint64_t max_rounds_ = 20;
  bool ui_attached_ = false;
  permissions::AgentMode agent_mode_;
  std::atomic<bool> interrupted_{false};

  std::shared_ptr<checkpoint::ShadowCheckpoint> checkpoint_;
  std::optional<std::uint64_t> pending_restore_;
  std::optional<hooks::HookEvents> hooks_;
  std::function<bool()> console_probe_;
  CallContext::Capture call_context_;

  std::stop_token turn_stop_;
  SleepFn retry_sleep_;
};

}  // namespace vesk::engine
