// Start-up cost of the vesk binary: the wall time of `vesk --version`, and of a warm one-shot
// turn against a loopback Anthropic-shaped peer that answers at once, the two alternating in
// one loop so that the load of the machine falls on both alike.
//
// usage: vesk_startup [path to vesk] [runs]   (the vesk beside this program, 20 runs)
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

  testkit::TempDir home("vesk-bench-home");
  testkit::TempDir work("vesk-bench-work");
  testkit::ScriptedPeer server(testkit::Reply::sse(kAnswer));

  Program v;
  v.version = base_command(home.path(), work.path());
  v.version.argv = {vesk.string(), "--version"};
  v.turn = v.version;
  v.turn.argv = {vesk.string(), "-p", "anthropic", "-m", "m", "--prompt", "hi"};
  v.turn.env.emplace_back("ANTHROPIC_API_KEY", "k");
  v.turn.env.emplace_back("ANTHROPIC_BASE_URL", server.url(""));
  // The first runs write the generated configuration files; the measured ones are warm.
  // Also counted: the requests one warm turn sends to the loopback peer.
  run_ms(v.version, "");
  run_ms(v.turn, "Hello");
  const std::size_t before = server.requests().size();
  run_ms(v.turn, "Hello");
  const std::size_t requests = server.requests().size() - before;
  for (int i = 0; i < runs; ++i) {
    v.version_ms.push_back(run_ms(v.version, ""));
    v.turn_ms.push_back(run_ms(v.turn, "Hello"));
  }

  const double mv = median_ms(v.version_ms), mt = median_ms(v.turn_ms);
  std::printf("runs: %d, alternating; medians of wall time\n", runs);
  std::printf("%-34s %10s %14s %10s\n", "", "--version", "one-shot turn", "requests");
  std::printf("%-34s %7.2f ms %11.2f ms %10zu\n", vesk.filename().c_str(), mv, mt, requests);
  std::printf("target: --version <= 5 ms\n");
  return 0;
}
