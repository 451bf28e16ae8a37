#include "vesk/agent/spawn.h"

#include <mutex>

namespace vesk::agent::spawn {
namespace {
std::mutex g_mutex;
std::optional<repl::EngineEventSender> g_tx;
}  // namespace

void set_parent_ui_tx(repl::EngineEventSender tx) {
  std::lock_guard lock(g_mutex);
  g_tx = std::move(tx);
}

std::optional<repl::EngineEventSender> parent_ui_tx() {
  std::lock_guard lock(g_mutex);
  return g_tx;
}
}  // namespace vesk::agent::spawn
