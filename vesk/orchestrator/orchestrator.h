// Orchestrator mode: a loopback TCP line server for terminal-pane clients. While it is active
// every committed assistant text and every pane-start command is written to each connected
// client, one line feed-terminated message each; lines the clients send back are shown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::repl::commands::orchestrator {

inline constexpr std::string_view kListenAddress = "127.0.0.1:48990";
inline constexpr int kListenPort = 48990;

// Read without locking by the round loop and the tool offer.
extern std::atomic<bool> ACTIVE;

// Starts the listener once and prints where it listens; does not wait for the bind.
void start();
void stop();
bool is_active();
void status();

// "orch-" and the nanoseconds since the epoch.
std::string next_command_id();

// A client's writing half: false when the write failed (the client is then dropped).
using ClientWrite = std::function<bool(std::string_view)>;
void add_client(ClientWrite write);
std::size_t client_count();

// While active: the text, its trailing line feeds removed, and one line feed to every client,
// under the client-list lock; clients whose write fails are removed.
void broadcast_if_active(std::string_view text);

// (is_error, text).
std::pair<bool, std::string> dispatch_pane_start(std::string_view target,
                                                 std::string_view provider);

// The slash command: stop, pane <target> <provider>, status, or start.
void command(const std::optional<std::string>& args);

namespace server {
// How long one broadcast waits for a client to take its bytes before the client counts as
// failed: a pane that stops reading must not hold the engine's round.
inline constexpr std::chrono::milliseconds kWriteTimeout{2000};

// Spawns the detached listener on the listen address; its clients join the one client list.
void start_server();
// The trimmed line, shown unless it is empty or an event line.
bool should_print_client_event(std::string_view line);
void print_client_event(std::string_view line);
// The line without escape sequences and control characters, so that a peer cannot drive the
// user's terminal.
std::string printable(std::string_view line);
// Writes all of `bytes` to the socket, failing once `timeout` has passed without it.
bool write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout);
}  // namespace server

}  // namespace vesk::repl::commands::orchestrator
