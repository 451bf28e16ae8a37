// What an embedder (a background agent worker, a sub-agent spawner) receives about a turn.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vesk/util/rt/channel.h"

namespace vesk::engine {

struct EmbedEvent {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string text;
    bool operator==(const Thinking&) const = default;
  };
  struct ToolCall {
    std::string name;
    std::string input;  // the call's input written as compact JSON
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
  struct ToolResult {
    std::string name;
    std::string content;
    bool is_error = false;
    bool operator==(const ToolResult&) const = default;
  };
  struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
  };
  struct Done {
    bool operator==(const Done&) const = default;
  };
  std::variant<Text, Thinking, ToolCall, Usage, ToolResult, Error, Done> value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const EmbedEvent&) const = default;
};

using EmbedSender = rt::Sender<EmbedEvent>;

}  // namespace vesk::engine
