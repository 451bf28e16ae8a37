// The hand-over of standard input from the reader thread to a command that reads it.
#include "vesk/console/handover.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace vesk::repl::input::handover {

namespace {
struct State {
  std::mutex mu;
  std::condition_variable cv;
  int open = 0;
  int readers = 0;  // reader threads still running (tests start several)
  std::deque<std::string> chunks;
};
State& state() {
  static auto* s = new State;  // the detached reader may outlive static destruction
  return *s;
}

std::optional<std::string> read_stdin() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
    if (n < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}
}  // namespace

Scope::Scope() {
  std::lock_guard lock(state().mu);
  ++state().open;
}

Scope::~Scope() {
  std::lock_guard lock(state().mu);
  // Bytes nobody asked for once the reading is over are keys typed for the command.
  if (--state().open == 0) state().chunks.clear();
}

std::optional<std::string> read_bytes() {
  Scope scope;
  State& s = state();
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.chunks.empty() || s.readers == 0; });
  if (!s.chunks.empty()) {
    std::string c = std::move(s.chunks.front());
    s.chunks.pop_front();
    return c;
  }
  lock.unlock();
  return read_stdin();
}

std::optional<std::string> read_line() {
  Scope scope;
  std::string line;
  bool any = false;
  for (;;) {
    auto chunk = read_bytes();
    if (!chunk) return any ? std::optional<std::string>(line) : std::nullopt;
    any = true;
    const auto end = chunk->find_first_of("\r\n");
    if (end != std::string::npos) {
      line.append(*chunk, 0, end);
      return line;
    }
    line += *chunk;
  }
}

bool offer(std::span<const std::uint8_t> bytes) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.open == 0) return false;
  s.chunks.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  s.cv.notify_all();
  return true;
}

void set_reader_running(bool running) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.readers += running ? 1 : -1;
  s.cv.notify_all();
}

}  // namespace vesk::repl::input::handover
