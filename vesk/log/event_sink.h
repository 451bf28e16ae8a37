// The per-session event log: one compact JSON object per line with `seq`, `ts` (milliseconds
// since the Unix epoch) and `kind`, shared by every writer of the session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::log {

class EventSink {
 public:
  // Appends to `path` (created with its directory when missing).
  static Result<std::shared_ptr<EventSink>> open(const std::filesystem::path& path);
  // `~/.vesk/logs/<session id>.jsonl`.
  static Result<std::shared_ptr<EventSink>> open_for_session(std::string_view session_id);
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // One record: `fields` (an object) with seq, ts and kind added.
  Result<void> append(std::string_view kind, nlohmann::json fields = nlohmann::json::object());

  const std::filesystem::path& path() const { return path_; }

 private:
  EventSink(std::filesystem::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}

  std::mutex mutex_;
  std::filesystem::path path_;
  std::FILE* file_;
  std::uint64_t seq_ = 0;
};

}  // namespace vesk::log
