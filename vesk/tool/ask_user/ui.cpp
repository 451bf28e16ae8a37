/*
 * Keeps one process-wide sender behind a mutex; readers get a copy, so they can send without
 * holding the lock.
 */
#include "vesk/tool/ask_user/ui.h"

#include <mutex>

namespace vesk::tool::ask_user::ui {
namespace {
std::mutex g_mutex;
std::optional<repl::EngineEventSender> g_tx;
}  // namespace

void set_ui_sender(repl::EngineEventSender tx) {
  std::lock_guard lock(g_mutex);
  g_tx = std::move(tx);
}

std::optional<repl::EngineEventSender> ui_sender() {
  std::lock_guard lock(g_mutex);
  return g_tx;
}
}  // namespace vesk::tool::ask_user::ui
