// The route note log.
#include "vesk/provider/sampling.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace vesk::provider {
namespace {
// The flag is read without the queue's lock: a note written while it flips may take either way.
std::atomic<bool> tui_active{false};
std::mutex& queue_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& queue() {
  static std::vector<std::string> q;
  return q;
}
}  // namespace

namespace route_log {
void route_log(std::string_view line) {
  if (tui_active.load()) {
    std::lock_guard lock(queue_mutex());
    queue().emplace_back(line);
    return;
  }
  // One write, so concurrent notes do not interleave within a line.
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}
void set_tui_active(bool active) { tui_active.store(active); }
bool is_tui_active() { return tui_active.load(); }
std::vector<std::string> drain_log_messages() {
  std::vector<std::string> out;
  std::lock_guard lock(queue_mutex());
  out.swap(queue());
  return out;
}
}  // namespace route_log

}  // namespace vesk::provider
