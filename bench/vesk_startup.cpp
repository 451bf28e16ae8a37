// Start-up cost of the vesk binary: the wall time of `vesk --version`, and of a warm one-shot
// turn against a loopback Anthropic-shaped peer that answers at once. With a peer agent given,
// its `--version` and its one-shot (`-p`, pointed at the same loopback peer through
// ANTHROPIC_BASE_URL) run the same way, alternating with vesk's in one loop so that the load of
// the machine falls on both alike.
//
// usage: vesk_startup [path to vesk] [runs] [path to the peer agent]
//   (the vesk beside this program, 20 runs, no peer by default; VESK_BENCH_PEER also names
//   the peer). The peer used for comparison is the npm package @anthropic-ai/claude-code,
//   installed outside the tree for the benchmark only, e.g.
//   npm install --prefix /tmp/peer @anthropic-ai/claude-code@2.1.328
//   vesk_startup build/release/vesk 30 /tmp/peer/node_modules/.bin/claude
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace fs = std::filesystem;

namespace {

const char* const kAnswer =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
    "\"role\":\"assistant\",\"model\":\"m\",\"content\":[],\"stop_reason\":null,"
    "\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
    "\"text\":\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
    "\"text\":\"Hello! How can I help?\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":1}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `cmd` and returns its wall time; a run that fails, or a turn whose answer is missing,
// ends the benchmark, since its time would mean nothing.
double run_ms(const vesk::rt::Command& cmd, const char* expect) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = vesk::rt::run(cmd);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!out || out->status.code != 0 || out->out.find(expect) == std::string::npos) {
    std::fprintf(stderr, "%s failed: %s%s\n", cmd.argv[0].c_str(),
                 out ? out->err.c_str() : "could not start", out ? out->out.c_str() : "");
    std::exit(1);
  }
  return ms;
}

vesk::rt::Command base_command(const fs::path& home, const fs::path& work) {
  vesk::rt::Command c;
  c.cwd = work;
  for (const char* v : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                        "OLLAMA_HOST", "ANTHROPIC_MODEL"})
    c.env.emplace_back(v, std::nullopt);
  c.env.emplace_back("HOME", home.string());
  c.timeout = std::chrono::seconds(120);
  return c;
}

struct Program {
  vesk::rt::Command version, turn;
  std::vector<double> version_ms, turn_ms;
};

}  // namespace

int main(int argc, char** argv) {
  // Absolute: the programs run in a scratch working directory.
  const fs::path vesk = fs::absolute(
      argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path() / "vesk");
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::optional<fs::path> peer_agent;
  if (argc > 3) {
    peer_agent = fs::absolute(argv[3]);
  } else if (const char* p = std::getenv("VESK_BENCH_PEER"); p != nullptr && *p != '\0') {
    peer_agent = fs::absolute(p);
  }

  testkit::TempDir home("vesk-bench-home");
  testkit::TempDir peer_home("vesk-bench-peer-home");
  testkit::TempDir work("vesk-bench-work");
  testkit::ScriptedPeer server(testkit::Reply::sse(kAnswer));

  std::vector<Program> programs(peer_agent ? 2 : 1);
  Program& v = programs[0];
  v.version = base_command(home.path(), work.path());
  v.version.argv = {vesk.string(), "--version"};
  v.turn = v.version;
  v.turn.argv = {vesk.string(), "-p", "anthropic", "-m", "m", "--prompt", "hi"};
  v.turn.env.emplace_back("ANTHROPIC_API_KEY", "k");
  v.turn.env.emplace_back("ANTHROPIC_BASE_URL", server.url(""));
  if (peer_agent) {
    Program& p = programs[1];
    p.version = base_command(peer_home.path(), work.path());
    p.version.argv = {peer_agent->string(), "--version"};
    p.turn = p.version;
    p.turn.argv = {peer_agent->string(), "-p", "hi", "--model", "m"};
    p.turn.env.emplace_back("ANTHROPIC_API_KEY", "k");
    p.turn.env.emplace_back("ANTHROPIC_BASE_URL", server.url(""));
    // Nothing beyond the loopback peer is reachable here; the peer is spared waiting for it.
    p.turn.env.emplace_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  }

  // The first runs write the generated configuration files; the measured ones are warm.
  // Also counted: the requests one warm turn sends to the loopback peer.
  std::vector<std::size_t> requests;
  for (Program& p : programs) {
    run_ms(p.version, "");
    run_ms(p.turn, "Hello");
    const std::size_t before = server.requests().size();
    run_ms(p.turn, "Hello");
    requests.push_back(server.requests().size() - before);
  }
  for (int i = 0; i < runs; ++i) {
    for (Program& p : programs) {
      p.version_ms.push_back(run_ms(p.version, ""));
      p.turn_ms.push_back(run_ms(p.turn, "Hello"));
    }
  }

  const double mv = median_ms(v.version_ms), mt = median_ms(v.turn_ms);
  std::printf("runs: %d, alternating; medians of wall time\n", runs);
  std::printf("%-34s %10s %14s %10s\n", "", "--version", "one-shot turn", "requests");
  std::printf("%-34s %7.2f ms %11.2f ms %10zu\n", vesk.filename().c_str(), mv, mt, requests[0]);
  if (peer_agent) {
    const double pv = median_ms(programs[1].version_ms), pt = median_ms(programs[1].turn_ms);
    std::printf("%-34s %7.2f ms %11.2f ms %10zu\n", peer_agent->filename().c_str(), pv, pt,
                requests[1]);
    std::printf("%-34s %9.1fx %13.1fx\n", "peer / vesk", pv / mv, pt / mt);
  }
  std::printf("targets: --version <= 5 ms; one-shot <= a tenth of the peer's\n");
  return 0;
}
