/*
 * Routes one-line notes to standard error, to standard output as JSON, or to a queue that the
 * full-screen session empties with drain. One process-wide state holds the queue, the lines
 * already given and two mode flags. The other reporting calls end in note, except event in a JSON
 * run, which writes directly. Configuration notes made before the session are also kept aside, and
 * set_transcript moves them to the front of the queue when it switches on.
 */
#include "vesk/util/notice.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace vesk::util::notice {
namespace {

struct State {
  // Guards the containers below; the flags are atomic so that they can be read without it.
  std::mutex mutex;
  std::vector<std::string> queue;
  // The transparent comparator lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> given;
  // Configuration faults noted before the full-screen session started: they went to standard
  // error, which its screen then covers, so its transcript shows them again.
  std::vector<std::string> early;
  std::atomic<bool> json{false};
  std::atomic<bool> transcript{false};
};

State& state() {
  static auto* s = new State;  // never destroyed: threads may still report at exit
  return *s;
}

// One write, so concurrent lines never interleave.
void write_line(std::FILE* to, std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace

void note(std::string_view line) {
  State& s = state();
  if (s.transcript.load()) {
    {
      std::lock_guard lock(s.mutex);
      s.queue.emplace_back(line);
    }
    if (::isatty(STDERR_FILENO) != 1) write_line(stderr, std::string(line));
    return;
  }
  write_line(stderr, std::string(line));
}

void note_once(std::string_view line) {
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // The lock ends with this block because note may take the same non-recursive mutex.
    if (!s.given.emplace(line).second) return;
  }
  note(line);
}

void config_note(std::string_view line) {
  State& s = state();
  if (!s.transcript.load()) {
    std::lock_guard lock(s.mutex);
    // A repeated line must not be kept twice for the transcript; note_once would only stop the
    // second printing.
    if (s.given.contains(line)) return;
    s.early.emplace_back(line);
  }
  note_once(line);
}

void config_fault(std::string_view error) {
  config_note(std::string(error) + "; nothing in this file is in effect");
}

void event(std::string_view line) {
  if (!state().json.load()) return note(line);
  const nlohmann::json j = {{"type", "warning"}, {"content", std::string(line)}};
  // Invalid UTF-8 is replaced, since dump would otherwise throw on it.
  write_line(stdout, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void set_json_events(bool on) { state().json.store(on); }
void set_transcript(bool active) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Only the change from off to on moves the early notes, ahead of anything already queued.
  if (active && !s.transcript.load()) {
    s.queue.insert(s.queue.begin(), s.early.begin(), s.early.end());
    s.early.clear();
  }
  s.transcript.store(active);
}

std::vector<std::string> drain() {
  std::vector<std::string> out;
  State& s = state();
  std::lock_guard lock(s.mutex);
  out.swap(s.queue);
  return out;
}

}  // namespace vesk::util::notice
