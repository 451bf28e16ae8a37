// The four turn entry points and the body they share.
#include <thread>

#include "vesk/context/ignore.h"
#include "vesk/engine/detail.h"
#include "vesk/engine/guards.h"
#include "vesk/util/rt/timer.h"

namespace vesk::engine {
namespace {

// The steady clock never runs backwards, so the count cannot be negative and wrap when cast to
// unsigned. The cast to milliseconds truncates: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

Result<void> Engine::run_turn_internal(session::Session& session,
                                       std::optional<std::uint32_t> max_tokens, bool json_mode) {
  context::refresh_at_turn_start(cwd_);
  Turn t{session, max_tokens, json_mode};
  t.projection = open_turn_projection(session);
  // An agent's engine reports through its embed channel only: its lines on standard output would
  // break a JSON run's events and draw over the full-screen frame.
  t.streaming.ui_attached = ui_tx_.has_value() || embed_tx_.has_value();
  // This line and the next read t.projection, so it must be filled first. With tools off, the
  // short-circuit below leaves needs_tool false without asking truth_guard.
  t.round0_choice = round0_tool_choice(session, t.projection);
  t.needs_tool = t.projection.tools_on && truth_guard::requires_tool(session);
  return run_round_loop(t);
}

Result<void> Engine::run_turn(session::Session& session) {
  return run_turn_capped(session, std::nullopt);
}

Result<void> Engine::run_turn_capped(session::Session& session,
                                     std::optional<std::uint32_t> max_tokens) {
  {
    // Drops texts queued before this turn. The braces release the mutex before the rounds start;
    // holding it longer would block others who need the queue for the whole turn.
    std::lock_guard lock(steer_queue_->mutex);
    steer_queue_->texts.clear();
  }
  const auto start = std::chrono::steady_clock::now();
  // A default token has no stop state, so it never reports a stop; this also replaces a token left
  // by an earlier turn.
  turn_stop_ = {};
  Result<void> r = run_turn_internal(session, max_tokens, false);
  // A failed turn is reported and still returned, and it counts in the duration and in
  // turns_completed_ like a successful one.
  if (!r) report_embed_failure(r.error());
  usage_.record_duration(elapsed_ms(start));
  ++turns_completed_;
  return r;
}

Result<void> Engine::run_turn(session::Session& session, std::stop_token stop) {
  {
    std::lock_guard lock(steer_queue_->mutex);
    steer_queue_->texts.clear();
  }
  const auto start = std::chrono::steady_clock::now();
  turn_stop_ = std::move(stop);
  Result<void> r = run_turn_internal(session, std::nullopt, false);
  // Lets go of the caller's stop state once the rounds are over, so a later stop request on it
  // cannot reach the next turn.
  turn_stop_ = {};
  if (!r) report_embed_failure(r.error());
  usage_.record_duration(elapsed_ms(start));
  ++turns_completed_;
  return r;
}

Result<void> Engine::run_turn_json(session::Session& session) {
  turn_stop_ = {};
  Result<void> r = run_turn_internal(session, std::nullopt, true);
  if (!r) report_embed_failure(r.error());
  ++turns_completed_;
  return r;
}

// The outer expected tells whether the limit fired, the inner Result how the turn itself ended. An
// expired turn returns before the failure report, the duration and the turn count.
std::expected<Result<void>, TimeLimitExpired> Engine::run_turn(session::Session& session,
                                                               std::chrono::seconds limit) {
  {
    std::lock_guard lock(steer_queue_->mutex);
    steer_queue_->texts.clear();
  }
  const auto start = std::chrono::steady_clock::now();
  // Both locals are captured by reference in the timer thread, so they must be declared before it:
  // the jthread is destroyed, and thereby joined, first.
  std::stop_source expiry;
  std::atomic<bool> fired{false};
  // Every wait of the turn (stream, retry sleep, tool call) watches this token, so expiry
  // abandons the turn at the wait it is in.
  std::jthread timer([&expiry, &fired, limit](std::stop_token done) {
    if (rt::sleep_for(limit, done)) {
      fired.store(true);
      expiry.request_stop();
    }
  });
  turn_stop_ = expiry.get_token();
  Result<void> r = run_turn_internal(session, std::nullopt, false);
  // The join makes the value of fired final before it is read below. If the limit passes just as
  // the rounds end, fired wins and the result in r is dropped.
  timer.request_stop();
  timer.join();
  turn_stop_ = {};
  if (fired.load()) return std::unexpected(TimeLimitExpired{limit});
  if (!r) report_embed_failure(r.error());
  usage_.record_duration(elapsed_ms(start));
  ++turns_completed_;
  return r;
}

}  // namespace vesk::engine
