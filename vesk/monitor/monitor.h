// Background monitors: shell commands that run while the conversation goes on, their records,
// and the process-wide queue of the ones that finished.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "vesk/log/event_sink.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::monitor {

using MonitorId = std::uint64_t;

struct MonitorStatus {
  struct Running {
    bool operator==(const Running&) const = default;
  };
  struct Done {
    std::int32_t code = 0;
    bool operator==(const Done&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  std::variant<Running, Done, Cancelled> value = Running{};
  bool operator==(const MonitorStatus&) const = default;
};

struct MonitorRecord {
  std::string label;
  std::string command;
  MonitorStatus status;
  MonitorId id = 0;
  std::uint64_t started_at = 0;  // seconds since the Unix epoch

  static MonitorRecord make(MonitorId id, std::string label, std::string command);
};

struct MonitorComplete {
  std::string label;
  std::string command;
  std::string output;
  MonitorId id = 0;
  std::int32_t code = 0;
};

class MonitorRegistry {
 public:
  MonitorRegistry() = default;
  // Aborts every task still held (their children are killed) and waits for them.
  ~MonitorRegistry();
  MonitorRegistry(const MonitorRegistry&) = delete;
  MonitorRegistry& operator=(const MonitorRegistry&) = delete;

  // Records the monitor and starts its command in the background; returns at once.
  MonitorId start(std::string label, std::string command, std::filesystem::path cwd);
  // Copies of every record, in no particular order.
  std::vector<MonitorRecord> list() const;
  std::size_t running_count() const;
  // Aborts a running monitor, ending its command's whole process group before it returns, and
  // marks it cancelled; false for an unknown or finished one.
  bool cancel(MonitorId id);
  // The event log that monitor lines go to; none drops them. The previous one is released.
  void set_sink(std::shared_ptr<log::EventSink> sink);
  // Appends through the installed sink; write errors are dropped.
  void log(const log::LogEvent& event);

 private:
  friend void finish_monitor(MonitorRegistry&, MonitorId, std::int32_t, std::uint64_t);
  mutable std::mutex sink_mutex_;
  std::shared_ptr<log::EventSink> sink_;
  mutable std::mutex counter_mutex_;
  MonitorId next_id_ = 1;
  mutable std::mutex tasks_mutex_;
  std::map<MonitorId, rt::TaskHandle<void>> tasks_;
  mutable std::mutex records_mutex_;
  std::map<MonitorId, MonitorRecord> records_;
};

// The one registry of the process, created on first use and never destroyed.
MonitorRegistry& registry();

namespace task {

// The text a finished monitor reports: standard output, a line feed and standard error when
// both are there; more than 2048 bytes keep only their tail after "… (tail)\n". Given only the
// ends of long streams (kStreamKeep bytes each), it is the same text as for the whole streams.
inline constexpr std::size_t kTailBytes = 2048;
inline constexpr std::size_t kStreamKeep = kTailBytes + 4;
std::string completion_output(std::string_view out, std::string_view err);

// The body of one monitor's task on `reg`.
void run_background(MonitorRegistry& reg, std::stop_token stop, std::string command,
                    std::filesystem::path cwd, MonitorId id, std::string label);

void push_completed(MonitorComplete c);
// Everything queued, oldest first; the queue is left empty.
std::vector<MonitorComplete> drain_completed();

}  // namespace task

}  // namespace vesk::monitor
