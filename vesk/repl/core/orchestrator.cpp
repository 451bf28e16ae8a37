// Orchestrator state and the broadcast of committed text.
#include "vesk/repl/core/orchestrator.h"

#include <mutex>
#include <string>
#include <vector>

namespace vesk::repl::commands::orchestrator {

std::atomic<bool> ACTIVE{false};

namespace {
std::mutex& clients_mutex() {
  static std::mutex m;
  return m;
}
// Built on first use, so a client may be added even during static initialization. Hold
// clients_mutex() for as long as the returned reference is in use.
std::vector<ClientWrite>& clients() {
  static std::vector<ClientWrite> c;
  return c;
}
}  // namespace

void start() { ACTIVE.store(true); }
void stop() { ACTIVE.store(false); }

void add_client(ClientWrite write) {
  std::lock_guard lock(clients_mutex());
  clients().push_back(std::move(write));
}

std::size_t client_count() {
  std::lock_guard lock(clients_mutex());
  return clients().size();
}

void broadcast(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line(text);
  line += '\n';
  std::lock_guard lock(clients_mutex());
  auto& list = clients();
  // Each write runs under the lock, which is not recursive, so a client must not call add_client,
  // client_count or broadcast. An empty function is dropped like a failed one.
  std::erase_if(list, [&](const ClientWrite& w) { return !w || !w(line); });
}

}  // namespace vesk::repl::commands::orchestrator
