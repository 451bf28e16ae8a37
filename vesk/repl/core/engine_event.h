// What the engine reports to the full-screen front end, on an unbounded channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "vesk/permissions/permissions.h"
#include "vesk/util/rt/channel.h"

namespace vesk::repl {

struct EngineEvent {
  // Answer text with internal markers removed.
  struct Delta {
    std::string text;
  };
  // Bytes of reasoning text that arrived; the front end counts, it does not show them.
  struct ThinkingProgress {
    std::size_t bytes = 0;
  };
  struct Usage {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_read_tokens = 0;
    std::uint64_t cache_write_tokens = 0;
    std::uint64_t reasoning_tokens = 0;
  };
  // The front end answers through `reply`; dropping it declines.
  struct PermissionRequest {
    rt::Sender<permissions::PromptChoice> reply;
    std::string summary;
  };
  struct ToolResult {
    bool is_error = false;
    std::string tool_name;
    std::string preview;  // first line of the output, at most 60 characters
    std::string output;
  };
  struct Complete {};
  struct Teaching {
    std::string note;
  };
  std::variant<Delta, ThinkingProgress, Usage, PermissionRequest, ToolResult, Complete, Teaching>
      value;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
};

using EngineEventSender = rt::Sender<EngineEvent>;

}  // namespace vesk::repl
