// What the engine, the question tool, the sub-agent spawners and the model detection report to
// the full-screen session, on one unbounded channel per session. The kinds' order is their tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "vesk/permissions/permissions.h"
#include "vesk/util/rt/channel.h"

namespace vesk::repl {

// A sub-agent's state as its status events carry it.
enum class SubagentState : std::uint8_t { Starting = 0, Running = 1, Completed = 2, Failed = 3 };

struct EngineEvent {
  // Answer text with the engine's internal markers removed.
  struct TextDelta {
    std::string text;
  };
  // Reasoning arrived: only its length travels, never the text.
  struct ThinkingDelta {
    std::uint64_t bytes = 0;
  };
  struct Teaching {
    std::string note;
  };
  // One response is over.
  struct Complete {};
  struct StreamError {
    std::string message;
  };
  // One model was tested; `done` counts the current one.
  struct DetectionProgress {
    bool ok = false;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string label;  // "{provider} / {display name}"
  };
  struct DetectionComplete {
    std::uint64_t total = 0;
    std::uint64_t working = 0;
  };
  struct UsageReport {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t reasoning = 0;
  };
  // The asker waits on the other end of `reply`; dropping it unanswered closes that wait.
  struct PermissionRequest {
    rt::Sender<permissions::PromptChoice> reply;
    std::string summary;
  };
  struct ToolFinished {
    bool is_error = false;
    std::string name;
    std::string detail;  // first line of the output, at most 60 characters
    std::string output;
    std::string command;  // the command of a shell call; empty for other tools
  };
  struct NeedsInput {
    rt::Sender<std::string> reply;
    std::string question;
  };
  struct AgentStatus {
    SubagentState state = SubagentState::Starting;
    std::string id;
    std::string label;
    std::string text;
  };
  struct AgentResult {
    bool is_error = false;
    std::string id;
    std::string label;
    std::string text;
  };

  using Value = std::variant<TextDelta, ThinkingDelta, Teaching, Complete, StreamError,
                             DetectionProgress, DetectionComplete, UsageReport, PermissionRequest,
                             ToolFinished, NeedsInput, AgentStatus, AgentResult>;
  Value value;

  EngineEvent() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::decay_t<T>, EngineEvent>)EngineEvent(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: events are built from their kind

  // The tag, 0 to 12.
  std::size_t tag() const { return value.index(); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
};

using EngineEventSender = rt::Sender<EngineEvent>;
using EngineEventReceiver = rt::Receiver<EngineEvent>;

}  // namespace vesk::repl
