// Keystroke-to-screen latency of a full-screen agent under tmux, after a turn whose answer is
// 10,000 lines: one character goes in through send-keys and capture-pane is polled until the
// composer row shows it (capture-pane polling adds a few milliseconds to every figure).
//
//   vesk_keystroke_latency --vesk build/release/vesk [--lines 10000] [--samples 40]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

testkit::Reply long_answer(int lines) {
  std::vector<std::string> deltas;
  std::string piece;
  for (int i = 1; i <= lines; ++i) {
    piece += "line " + std::to_string(i) + "\n";
    if (i % 200 == 0) deltas.push_back(std::exchange(piece, {}));
  }
  piece += "In summary, done.";
  deltas.push_back(piece);
  return testkit::Reply::sse(sse::message_start() + sse::text_block(0, deltas) +
                             sse::message_end("end_turn"));
}

struct Agent {
  std::string name;
  std::string command;   // run from the project folder
  std::string ready;     // on screen once the prompt takes input
  std::string composer;  // the composer row starts with this
  std::string done;      // on screen once the long answer is complete
};

struct Figures {
  std::vector<double> ms;
  std::string failure;
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

bool wait_for(testkit::TmuxServer& t, const std::string& text, std::chrono::seconds limit) {
  return testkit::eventually(
      [&] { return t.run("capture-pane -p -t t").find(text) != std::string::npos; }, limit);
}

// The number of 'x' on the composer row.
std::size_t typed(testkit::TmuxServer& t, const std::string& composer) {
  const std::string screen = t.run("capture-pane -p -t t");
  std::size_t at = 0;
  std::size_t found = std::string::npos;
  for (std::size_t pos = 0; pos < screen.size();) {
    std::size_t nl = screen.find('\n', pos);
    if (nl == std::string::npos) nl = screen.size();
    if (screen.compare(pos, composer.size(), composer) == 0) found = pos;
    pos = nl + 1;
  }
  if (found == std::string::npos) return 0;
  const std::size_t end = screen.find('\n', found);
  const std::string row = screen.substr(found, end - found);
  for (char c : row) at += c == 'x';
  return at;
}

Figures measure(const Agent& a, int lines, int samples) {
  Figures f;
  testkit::TempDir home("vesk-latency");
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  testkit::ScriptedPeer peer(long_answer(lines));
  testkit::TmuxServer tmux(home.path(), "lat");
  if (!tmux.start("PS1='$ ' /bin/sh", 120, 40)) return {{}, "tmux did not start"};
  std::this_thread::sleep_for(200ms);
  const std::string launch = "cd " + testkit::shell_quote(work.string()) +
                             " && env ANTHROPIC_BASE_URL=" + peer.url("") +
                             " ANTHROPIC_API_KEY=sk-latency-test " + a.command + " 2>/dev/null";
  tmux.run("send-keys -t t -l " + testkit::shell_quote(launch));
  tmux.run("send-keys -t t Enter");
  if (!wait_for(tmux, a.ready, 60s)) return {{}, "never reached its prompt"};
  std::this_thread::sleep_for(500ms);
  tmux.run("send-keys -t t -l hello");
  std::this_thread::sleep_for(300ms);
  tmux.run("send-keys -t t Enter");
  if (!wait_for(tmux, a.done, 120s)) return {{}, "the long answer never completed"};
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < samples + 3; ++i) {
    const std::size_t before = typed(tmux, a.composer);
    const auto t0 = Clock::now();
    tmux.run("send-keys -t t -l x");
    bool seen_it = false;
    while (Clock::now() - t0 < 5s) {
      if (typed(tmux, a.composer) > before) {
        seen_it = true;
        break;
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!seen_it) return {f.ms, "a keystroke did not show within 5 s"};
    if (i >= 3) f.ms.push_back(ms);  // the first few warm the path up
    std::this_thread::sleep_for(60ms);
  }
  tmux.run("send-keys -t t C-c");
  std::this_thread::sleep_for(100ms);
  tmux.run("send-keys -t t C-c");
  return f;
}

void print(const Agent& a, const Figures& f) {
  if (!f.failure.empty() || f.ms.empty()) {
    std::printf("%-12s  %s\n", a.name.c_str(), f.failure.c_str());
    return;
  }
  std::printf("%-12s  median %7.1f ms  p90 %7.1f ms  min %7.1f ms  (%zu keystrokes)\n",
              a.name.c_str(), pct(f.ms, 0.5), pct(f.ms, 0.9), pct(f.ms, 0.0), f.ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::string vesk;
  int lines = 10000;
  int samples = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--vesk") vesk = argv[i + 1];
    if (k == "--lines") lines = std::stoi(argv[i + 1]);
    if (k == "--samples") samples = std::stoi(argv[i + 1]);
  }
  if (vesk.empty()) {
    std::fprintf(stderr, "usage: %s --vesk PATH [--lines N] [--samples N]\n", argv[0]);
    return 2;
  }
  std::printf("keystroke to screen after a %d-line answer (tmux capture-pane polling)\n", lines);
  const Agent ours{"vesk", testkit::shell_quote(fs::absolute(vesk).string()) + " -p anthropic -m m",
                   "/help for commands", "▎", "Completed in"};
  print(ours, measure(ours, lines, samples));
  return 0;
}
