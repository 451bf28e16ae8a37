/*
 * Callers append to one mutex-guarded vector until it holds kCapacity lines, and a drain swaps the
 * whole vector out under the same mutex, making room again.
 */
#include "vesk/log/console.h"

#include <mutex>
#include <utility>

namespace vesk::log::console {
namespace {
std::mutex g_mutex;
std::vector<std::string> g_lines;
}  // namespace

void push(std::string line) {
  std::lock_guard lock(g_mutex);
  if (g_lines.size() >= kCapacity) return;
  g_lines.push_back(std::move(line));
}

namespace drain {
std::vector<std::string> drain() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_lines, {});
}
}  // namespace drain
}  // namespace vesk::log::console
