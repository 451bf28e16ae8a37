// A Provider for tests that answers each `stream` call from a script: a failure of the call
// itself, or a stream of events, error items, pauses and stalls fed by its own thread.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "vesk/provider/provider.h"
#include "vesk/provider/request_settings.h"
#include "vesk/util/rt/timer.h"

namespace vesk::engine::testing {

struct Pause {
  std::chrono::milliseconds d;
};
// Keeps the stream open, sending nothing, until the engine drops its end.
struct Stall {};
// Runs on the stream's thread at its place in the script (a key pressed just as the stream
// ends, say).
struct OnStream {
  std::function<void()> f;
};
using Step = std::variant<provider::Event, Error, Pause, Stall, OnStream>;

struct ScriptedRound {
  std::optional<Error> call_error;  // `stream` itself fails
  std::vector<Step> steps;
};

// What one `stream` call received.
struct SeenRequest {
  std::string system;
  std::vector<provider::ApiMessage> messages;
  std::vector<std::string> tool_names;
  std::optional<std::string> session_id;
  std::optional<std::uint32_t> max_tokens;
  provider::ToolChoice tool_choice;  // the process-wide choice while the request was made
};

class ScriptedProvider final : public provider::Provider {
 public:
  struct Shared {
    std::mutex mutex;
    std::deque<ScriptedRound> rounds;
    std::vector<SeenRequest> seen;
  };

  explicit ScriptedProvider(std::shared_ptr<Shared> shared, std::string id = "scripted")
      : shared_(std::move(shared)), id_(std::move(id)) {}
  ~ScriptedProvider() override {
    for (auto& t : threads_) t.join();
  }

  std::string_view name() const override { return "scripted"; }
  std::string effective_provider_id() const override { return id_; }
  std::string_view model() const override { return model_; }
  void set_model(std::string model) override { model_ = std::move(model); }
  bool supports_tools() const override { return true; }
  bool supports_images() const override { return false; }

  Result<provider::EventStream> stream(std::string_view system,
                                       std::span<const provider::ApiMessage> messages,
                                       std::span<const provider::ToolDef> tools,
                                       std::optional<std::string_view> session_id,
                                       std::optional<std::uint32_t> max_tokens) const override {
    ScriptedRound round;
    {
      std::lock_guard lock(shared_->mutex);
      SeenRequest seen{std::string(system), {messages.begin(), messages.end()}, {}, {},
                       max_tokens,          provider::tool_choice::get()};
      for (const auto& t : tools) seen.tool_names.push_back(t.name);
      if (session_id) seen.session_id = std::string(*session_id);
      shared_->seen.push_back(std::move(seen));
      if (shared_->rounds.empty()) {
        // An unscripted request answers with nothing but its end.
        round.steps.push_back(provider::Event{provider::Event::Done{"end_turn"}});
      } else {
        round = std::move(shared_->rounds.front());
        shared_->rounds.pop_front();
      }
    }
    if (round.call_error) return fail(*round.call_error);
    auto [tx, rx] = rt::channel<provider::EventItem>(provider::kStreamCapacity);
    threads_.emplace_back([tx = std::move(tx), steps = std::move(round.steps)]() mutable {
      for (auto& s : steps) {
        if (auto* e = std::get_if<provider::Event>(&s)) {
          if (!tx.send(std::move(*e))) return;
        } else if (auto* err = std::get_if<Error>(&s)) {
          if (!tx.send(fail(*err))) return;
        } else if (auto* p = std::get_if<Pause>(&s)) {
          rt::sleep_for(p->d);
        } else if (auto* r = std::get_if<OnStream>(&s)) {
          r->f();
        } else {
          while (!tx.is_closed()) rt::sleep_for(std::chrono::milliseconds(5));
          return;
        }
      }
    });
    return std::move(rx);
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::string id_;
  std::string model_ = "scripted-model";
  mutable std::vector<std::thread> threads_;
};

}  // namespace vesk::engine::testing
