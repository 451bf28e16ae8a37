// Orchestrator mode: while it is active, every committed assistant text is broadcast to the
// connected orchestrator clients, one line each.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>

namespace vesk::repl::commands::orchestrator {

// Read without locking by the round loop.
extern std::atomic<bool> ACTIVE;

void start();
void stop();

// A client's write half: false when the write failed (the client is then dropped).
using ClientWrite = std::function<bool(std::string_view)>;
void add_client(ClientWrite write);
std::size_t client_count();

// Writes the text, its trailing line feeds removed, and one line feed to every client, under
// the client-list lock; clients whose write fails are removed.
void broadcast(std::string_view text);

}  // namespace vesk::repl::commands::orchestrator
