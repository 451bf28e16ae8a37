// The route note log.
#include "vesk/provider/sampling.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace vesk::provider {
namespace {
std::mutex log_mutex;
bool tui_active = false;
std::vector<std::string> log_queue;
}  // namespace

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
bool is_tui_active() {
  std::lock_guard lock(log_mutex);
  return tui_active;
}
std::vector<std::string> drain() {
  std::lock_guard lock(log_mutex);
  std::vector<std::string> out;
  out.swap(log_queue);
  return out;
}
}  // namespace route_log

}  // namespace vesk::provider
