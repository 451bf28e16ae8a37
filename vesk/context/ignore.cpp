// State of the process-wide ignore matcher.
#include "vesk/context/ignore.h"

#include <mutex>

#include "vesk/context/ignore/matcher.h"

namespace vesk::context {
namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_root;
}  // namespace

void refresh_at_turn_start(const std::filesystem::path& workdir) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(workdir, ec);
  if (ec) dir = workdir;
  {
    std::lock_guard lock(g_mutex);
    if (g_root != dir) g_root = dir;
  }
  // Loads the matcher for a new directory, or reloads it when an ignore file changed, so the
  // file tools of this turn see the rules as they are now. The load walks every directory of
  // the repository, and the turn's first request needs none of it: it runs beside the request,
  // and the first file tool that asks waits for it on the matcher's lock (a turn without one
  // never waits).
  prepare_matcher(dir);
}

std::optional<std::filesystem::path> current_root() {
  std::lock_guard lock(g_mutex);
  return g_root;
}

}  // namespace vesk::context
