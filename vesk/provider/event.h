// One item of a provider's answer stream, and the bounded channel the stream task feeds.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "vesk/util/error.h"
#include "vesk/util/rt/channel.h"

namespace vesk::provider {

struct Event {
  struct TextDelta {
    std::string text;
    bool operator==(const TextDelta&) const = default;
  };
  struct ThinkingDelta {
    std::string text;
    bool operator==(const ThinkingDelta&) const = default;
  };
  // One complete call; clients that receive the arguments in pieces assemble them first.
  struct ToolCall {
    std::string id;
    std::string name;
    nlohmann::json input;
    bool operator==(const ToolCall&) const = default;
  };
  struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
    bool operator==(const Usage&) const = default;
  };
  struct Done {
    std::string stop_reason;
    bool operator==(const Done&) const = default;
  };
  // A finished, signed thinking block (Messages API only), sent when the block stops so the
  // engine can put it first in the assistant message it commits; ThinkingDelta pieces have
  // already shown its text.
  struct ThinkingBlock {
    std::string thinking;
    std::string signature;
    bool operator==(const ThinkingBlock&) const = default;
  };
  using Value = std::variant<TextDelta, ThinkingDelta, ToolCall, Usage, Done, ThinkingBlock>;
  Value value;

  Event() = default;
  template <class V>
  requires std::is_constructible_v<Value, V&&> Event(V&& v) : value(std::forward<V>(v)) {}

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  bool operator==(const Event&) const = default;
};

// A one-line description for logs and test failure messages.
std::string describe(const Event& e);

using EventItem = Result<Event>;
using EventSender = rt::Sender<EventItem>;
using EventStream = rt::Receiver<EventItem>;

inline constexpr std::size_t kAnthropicStreamCapacity = 64;
inline constexpr std::size_t kStreamCapacity = 32;

}  // namespace vesk::provider
