// The progress lines of a background agent's worker, appended to events.jsonl in the agent
// directory and followed by `agent attach`. Each line is flushed as it is written.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::agent::events {

class AgentEvents {
 public:
  // Creates the directory and the file when missing; appends otherwise.
  static Result<AgentEvents> open(const std::string& id);
  AgentEvents(AgentEvents&&) noexcept = default;
  AgentEvents& operator=(AgentEvents&&) noexcept = default;
  ~AgentEvents();

  // The line and a line feed, then a flush to the file.
  Result<void> append_line(std::string_view line);
  void close();

 private:
  struct State {
    std::mutex mutex;
    std::FILE* file = nullptr;
    char buffer[8192];
  };
  explicit AgentEvents(std::unique_ptr<State> s) : state_(std::move(s)) {}
  std::unique_ptr<State> state_;
};

}  // namespace vesk::agent::events
