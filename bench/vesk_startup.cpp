// Start-up cost of the vesk binary: the wall time of `vesk --version`, and of a one-shot turn
// against a loopback peer that answers at once; the turn's own overhead is the difference.
// usage: vesk_startup [path to vesk] [runs]   (the vesk beside this program, 20 runs by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    "\"text\":\"ok\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":1}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double run_ms(const vesk::rt::Command& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = vesk::rt::run(cmd);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!out || out->status.code != 0) {
    std::fprintf(stderr, "run failed: %s\n", out ? out->err.c_str() : "could not start");
    std::exit(1);
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path vesk =
      argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path() / "vesk";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  testkit::TempDir home("vesk-bench-home");
  testkit::TempDir work("vesk-bench-work");
  testkit::ScriptedPeer peer(testkit::Reply::sse(kAnswer));

  vesk::rt::Command base;
  base.cwd = work.path();
  for (const char* v : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                        "OLLAMA_HOST", "ANTHROPIC_MODEL"})
    base.env.emplace_back(v, std::nullopt);
  base.env.emplace_back("HOME", home.path().string());
  base.timeout = std::chrono::seconds(60);

  vesk::rt::Command version = base;
  version.argv = {vesk.string(), "--version"};
  vesk::rt::Command turn = base;
  turn.argv = {vesk.string(), "-p", "anthropic", "-m", "m", "--prompt", "hi"};
  turn.env.emplace_back("ANTHROPIC_API_KEY", "k");
  turn.env.emplace_back("ANTHROPIC_BASE_URL", peer.url(""));

  run_ms(version);  // the first run writes the generated configuration files
  std::vector<double> v, t;
  for (int i = 0; i < runs; ++i) {
    v.push_back(run_ms(version));
    t.push_back(run_ms(turn));
  }
  const double mv = median_ms(v), mt = median_ms(t);
  std::printf("binary: %s  runs: %d (medians)\n", vesk.c_str(), runs);
  std::printf("vesk --version        %8.2f ms   (target < 20 ms)\n", mv);
  std::printf("one-shot turn         %8.2f ms\n", mt);
  std::printf("turn's own overhead   %8.2f ms   (target < 50 ms)\n", mt - mv);
  return 0;
}
