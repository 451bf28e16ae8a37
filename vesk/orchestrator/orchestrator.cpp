// Orchestrator state, the broadcast, pane-start commands and the slash command.
#include "vesk/orchestrator/orchestrator.h"

#include <fmt/format.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

namespace vesk::repl::commands::orchestrator {

std::atomic<bool> ACTIVE{false};

namespace {
std::mutex& clients_mutex() {
  static auto* m = new std::mutex;  // reader and listener threads may outlive static teardown
  return *m;
}
std::vector<ClientWrite>& clients() {
  static auto* c = new std::vector<ClientWrite>;
  return *c;
}

void coloured(std::string_view code, std::string_view text) {
  std::cout << "\x1b[" << code << 'm' << text << "\x1b[0m\n" << std::flush;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

std::string decimal(unsigned __int128 n) {
  if (n == 0) return "0";
  std::string s;
  while (n) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  }
  return s;
}
}  // namespace

bool is_active() { return ACTIVE.load(std::memory_order_relaxed); }

void start() {
  if (is_active()) {
    coloured("33", fmt::format("Orchestrator already running at {}", kListenAddress));
    return;
  }
  server::start_server();
  ACTIVE.store(true);
  coloured("32", fmt::format("Orchestrator server started at {}", kListenAddress));
  coloured("36", "Waiting for Zorbel \u2014 open Orchestrator there to connect.");
  coloured("36", "All AI responses will broadcast to connected panes.");
}

void stop() {
  if (!is_active()) {
    std::cout << "Orchestrator not running.\n" << std::flush;
    return;
  }
  ACTIVE.store(false);
  coloured("33", "Orchestrator stopped.");
}

void status() {
  if (!is_active()) {
    std::cout << "Orchestrator INACTIVE. Run /orchestrator to start.\n" << std::flush;
    return;
  }
  coloured("32", fmt::format("Orchestrator ACTIVE \u2014 {} client(s) at {}", client_count(),
                             kListenAddress));
}

std::string next_command_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return "orch-" + decimal(ns < 0 ? 0 : static_cast<unsigned __int128>(ns));
}

void add_client(ClientWrite write) {
  std::lock_guard lock(clients_mutex());
  clients().push_back(std::move(write));
}

std::size_t client_count() {
  std::lock_guard lock(clients_mutex());
  return clients().size();
}

void broadcast_if_active(std::string_view text) {
  if (!is_active()) return;
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line(text);
  line += '\n';
  std::lock_guard lock(clients_mutex());
  std::erase_if(clients(), [&](const ClientWrite& w) { return !w || !w(line); });
}

std::pair<bool, std::string> dispatch_pane_start(std::string_view target,
                                                 std::string_view provider) {
  if (!is_active()) return {true, "Orchestrator inactive. Run /orch first."};
  if (!one_of(target, {"top_left", "top_right", "bottom_left", "bottom_right"}))
    return {true, fmt::format("Invalid pane target: {}", target)};
  if (!one_of(provider, {"shell", "zsh", "claude", "codex", "openai", "vesk", "kilo"}))
    return {true, fmt::format("Invalid provider: {}", provider)};
  const std::string id = next_command_id();
  broadcast_if_active(fmt::format(
      "zorbel: {{version: 1, command_id: {}, action: pane.start, target: {}, provider: {}}}", id,
      target, provider));
  return {false, fmt::format("Zorbel command queued: {} {} -> {}", id, target, provider)};
}

void command(const std::optional<std::string>& args) {
  std::vector<std::string> words;
  if (args) {
    std::istringstream in(*args);
    for (std::string w; in >> w;) words.push_back(w);
  }
  const std::string first = words.empty() ? std::string() : words[0];
  if (first == "stop") return stop();
  if (first == "status") return status();
  if (first == "pane") {
    if (words.size() != 3) {
      coloured("31", "usage: /orch pane <top_left|top_right|bottom_left|bottom_right> <provider>");
      return;
    }
    const auto [is_error, text] = dispatch_pane_start(words[1], words[2]);
    coloured(is_error ? "31" : "36", text);
    return;
  }
  start();
}

}  // namespace vesk::repl::commands::orchestrator
