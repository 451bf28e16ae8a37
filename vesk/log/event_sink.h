// The per-session event log: one compact JSON object per line with `seq`, `ts` (milliseconds
// since the Unix epoch), `kind` and the kind's fields, keys in ascending byte order. One sink is
// shared by every writer of the session; its lock keeps lines whole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "vesk/util/error.h"

namespace vesk::log {

// What one line records. Texts are borrowed: the sink copies what it writes.
struct LogEvent {
  struct Text {
    std::string_view text;
  };
  struct Thinking {
    std::string_view text;
  };
  struct ToolCall {
    std::string_view name;
    std::string_view input;  // the tool input as compact JSON text
  };
  struct ToolResult {
    std::string_view tool_name;
    std::string_view tool_output;
    bool is_error = false;
  };
  struct Usage {
    std::uint64_t tokens_in = 0;
    std::uint64_t tokens_out = 0;
    std::uint64_t reasoning_tokens = 0;
  };
  struct Error {
    std::string_view message;
  };
  struct Done {};
  struct Trace {
    std::string_view component;
    std::string_view event;
    std::string_view detail;
  };
  struct Teaching {
    std::string_view text;
  };
  struct MonitorStart {
    std::uint64_t id = 0;
    std::string_view label;
    std::string_view command;
  };
  struct MonitorDone {
    std::uint64_t id = 0;
    std::int32_t code = 0;
    std::uint64_t bytes = 0;
  };
  struct MonitorCancel {
    std::uint64_t id = 0;
  };
  std::variant<Text, Thinking, ToolCall, ToolResult, Usage, Error, Done, Trace, Teaching,
               MonitorStart, MonitorDone, MonitorCancel>
      value;

  // "text", "tool_call", "monitor_done", ...
  std::string_view kind() const;
};

namespace sink {
// The object of one line.
nlohmann::json envelope(std::uint64_t seq, std::uint64_t ts, const LogEvent& event);
// The same object as written: compact, keys sorted, strings escaped only where JSON requires
// (ill-formed UTF-8 becomes U+FFFD), followed by a line feed.
void write_line(std::string& out, std::uint64_t seq, std::uint64_t ts, const LogEvent& event);
// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();
}  // namespace sink

class EventSink {
 public:
  // `~/.vesk/logs/<id>.jsonl`, appended to; "no home" without a home directory. The logs
  // directory is made private (0700) when created and a new file is readable by its owner
  // only, since lines carry whole tool outputs.
  static Result<std::shared_ptr<EventSink>> open(std::string_view session_id);
  // The same for an explicit file.
  static Result<std::shared_ptr<EventSink>> open_file(const std::filesystem::path& path);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Writes and flushes one line; the first line of a sink has `seq` 1.
  Result<void> append(const LogEvent& event);

  const std::filesystem::path& path() const { return path_; }

 private:
  EventSink(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<void> put(std::string_view bytes);
  Result<void> flush();

  std::mutex mutex_;
  std::filesystem::path path_;
  int fd_;
  std::uint64_t seq_ = 1;
  std::string line_;
  std::array<char, 8192> buf_;
  std::size_t used_ = 0;
};

// `~/.vesk/<name>`, created private (0700) when missing.
Result<std::filesystem::path> private_dir(std::string_view name);

}  // namespace vesk::log
