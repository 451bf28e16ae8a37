// Appending records to the session event log.
#include "vesk/log/event_sink.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "vesk/util/platform.h"

namespace vesk::log {

Result<std::shared_ptr<EventSink>> EventSink::open(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(Error::io(ec));
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (!f) return fail(Error::io(errno));
  return std::shared_ptr<EventSink>(new EventSink(path, f));
}

Result<std::shared_ptr<EventSink>> EventSink::open_for_session(std::string_view session_id) {
  auto home = platform::home_dir();
  if (!home) return fail(Error::config("no home dir"));
  return open(*home / ".vesk" / "logs" / (std::string(session_id) + ".jsonl"));
}

EventSink::~EventSink() {
  if (file_) std::fclose(file_);
}

Result<void> EventSink::append(std::string_view kind, nlohmann::json fields) {
  if (!fields.is_object()) fields = nlohmann::json::object();
  const auto ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::lock_guard lock(mutex_);
  fields["seq"] = seq_++;
  fields["ts"] = ts;
  fields["kind"] = kind;
  std::string line = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    return fail(Error::io(errno));
  }
  return {};
}

}  // namespace vesk::log
