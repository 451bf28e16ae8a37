// Process-wide sampling settings, reasoning effort and the route note log.
#include "vesk/provider/sampling.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace vesk::provider {
namespace {
std::shared_mutex sampling_mutex;
SamplingConfig sampling_value;
std::shared_mutex effort_mutex;
std::string effort_value;
std::mutex log_mutex;
bool tui_active = false;
std::vector<std::string> log_queue;
}  // namespace

namespace sampling {
SamplingConfig snapshot() {
  std::shared_lock lock(sampling_mutex);
  return sampling_value;
}
void set(SamplingConfig config) {
  std::unique_lock lock(sampling_mutex);
  sampling_value = config;
}
}  // namespace sampling

namespace reasoning {
std::string effort() {
  std::shared_lock lock(effort_mutex);
  return effort_value;
}
void set_effort(std::string effort) {
  std::unique_lock lock(effort_mutex);
  effort_value = std::move(effort);
}
}  // namespace reasoning

namespace route_log {
void route_log(std::string_view line) {
  std::lock_guard lock(log_mutex);
  if (tui_active) {
    log_queue.emplace_back(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}
void set_tui_active(bool active) {
  std::lock_guard lock(log_mutex);
  tui_active = active;
}
std::vector<std::string> drain() {
  std::lock_guard lock(log_mutex);
  std::vector<std::string> out;
  out.swap(log_queue);
  return out;
}
}  // namespace route_log

}  // namespace vesk::provider
