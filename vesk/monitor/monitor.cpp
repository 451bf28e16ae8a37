// The monitor registry and the task that runs one monitor.
#include "vesk/monitor/monitor.h"

#include <fmt/format.h>

#include <chrono>

#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::monitor {
namespace {

std::mutex g_completed_mutex;
std::vector<MonitorComplete> g_completed;

std::uint64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

MonitorRecord MonitorRecord::make(MonitorId id, std::string label, std::string command) {
  return {std::move(label), std::move(command), MonitorStatus{}, id, now_seconds()};
}

MonitorRegistry::~MonitorRegistry() {
  std::map<MonitorId, rt::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  // A task still refers to its registry until it ends, so each is waited for (its child is
  // killed by the abort), outside the lock the task itself takes.
  for (auto& [id, handle] : tasks) handle.abort();
  for (auto& [id, handle] : tasks) (void)handle.join();
}

void finish_monitor(MonitorRegistry& reg, MonitorId id, std::int32_t code, std::uint64_t bytes) {
  {
    std::lock_guard lock(reg.records_mutex_);
    auto it = reg.records_.find(id);
    // A cancelled monitor stays cancelled when its aborted task comes to its end.
    if (it != reg.records_.end() &&
        std::holds_alternative<MonitorStatus::Running>(it->second.status.value))
      it->second.status.value = MonitorStatus::Done{code};
  }
  {
    std::lock_guard lock(reg.tasks_mutex_);
    reg.tasks_.erase(id);
  }
  reg.log(log::LogEvent{log::LogEvent::MonitorDone{id, code, bytes}});
}

void MonitorRegistry::set_sink(std::shared_ptr<log::EventSink> sink) {
  std::shared_ptr<log::EventSink> old;
  std::lock_guard lock(sink_mutex_);
  old = std::exchange(sink_, std::move(sink));
}

void MonitorRegistry::log(const log::LogEvent& event) {
  std::lock_guard lock(sink_mutex_);
  if (sink_) (void)sink_->append(event);
}

MonitorId MonitorRegistry::start(std::string label, std::string command,
                                 std::filesystem::path cwd) {
  MonitorId id;
  {
    std::lock_guard lock(counter_mutex_);
    id = next_id_++;
  }
  {
    std::lock_guard lock(records_mutex_);
    records_.insert_or_assign(id, MonitorRecord::make(id, label, command));
  }
  log(log::LogEvent{log::LogEvent::MonitorStart{id, label, command}});
  auto handle = rt::spawn_blocking([this, command = std::move(command), cwd = std::move(cwd), id,
                                    label = std::move(label)](std::stop_token stop) mutable {
    task::run_background(*this, stop, std::move(command), std::move(cwd), id, std::move(label));
  });
  std::lock_guard tasks(tasks_mutex_);
  tasks_.insert_or_assign(id, std::move(handle));
  std::lock_guard records(records_mutex_);
  auto it = records_.find(id);
  // The task may have finished already; its handle then has nothing left to hold.
  if (it == records_.end() ||
      !std::holds_alternative<MonitorStatus::Running>(it->second.status.value)) {
    tasks_.erase(id);
  }
  return id;
}

std::size_t MonitorRegistry::running_count() const {
  std::lock_guard lock(records_mutex_);
  std::size_t n = 0;
  for (const auto& [id, r] : records_)
    if (std::holds_alternative<MonitorStatus::Running>(r.status.value)) ++n;
  return n;
}

bool MonitorRegistry::cancel(MonitorId id) {
  rt::TaskHandle<void> handle;
  {
    std::lock_guard lock(tasks_mutex_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    handle = std::move(it->second);
    tasks_.erase(it);
  }
  // The abort ends the command's process group; waiting for the task means the group is gone
  // when the caller reports it, and the task no longer refers to this registry.
  handle.abort();
  (void)handle.join();
  {
    std::lock_guard lock(records_mutex_);
    if (auto it = records_.find(id); it != records_.end()) {
      it->second.status.value = MonitorStatus::Cancelled{};
    }
  }
  log(log::LogEvent{log::LogEvent::MonitorCancel{id}});
  return true;
}

std::vector<MonitorRecord> MonitorRegistry::list() const {
  std::lock_guard lock(records_mutex_);
  std::vector<MonitorRecord> out;
  for (const auto& [id, r] : records_) out.push_back(r);
  return out;
}

MonitorRegistry& registry() {
  static MonitorRegistry* r = new MonitorRegistry();
  return *r;
}

namespace task {

std::string completion_output(std::string_view out, std::string_view err) {
  std::string text = util::to_utf8_lossy(out);
  if (!err.empty()) {
    if (!text.empty()) text += '\n';
    text += util::to_utf8_lossy(err);
  }
  if (text.size() <= kTailBytes) return text;
  std::size_t from = text.size() - kTailBytes;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "… (tail)\n" + text.substr(from);
}

void run_background(MonitorRegistry& reg, std::stop_token stop, std::string command,
                    std::filesystem::path cwd, MonitorId id, std::string label) {
  rt::Command cmd = rt::shell_command(platform::bash_program(), command, cwd);
  // Only the end of the output is reported; a long-running command must not fill memory.
  cmd.keep_tail = true;
  cmd.output_cap = kStreamKeep;
  auto r = rt::run(cmd, stop);
  // A cancelled monitor reports nothing more.
  if (stop.stop_requested()) return;
  std::string output;
  std::int32_t code = -1;
  if (!r) {
    output = fmt::format("failed to spawn process: {}", r.error().message());
  } else {
    output = completion_output(r->out, r->err);
    if (r->status.code) {
      code = *r->status.code;
    } else if (r->status.signal) {
      code = 128 + *r->status.signal;
    }
  }
  finish_monitor(reg, id, code, output.size());
  push_completed({std::move(label), std::move(command), std::move(output), id, code});
}

void push_completed(MonitorComplete c) {
  std::lock_guard lock(g_completed_mutex);
  g_completed.push_back(std::move(c));
}

std::vector<MonitorComplete> drain_completed() {
  std::lock_guard lock(g_completed_mutex);
  return std::exchange(g_completed, {});
}

}  // namespace task
}  // namespace vesk::monitor
