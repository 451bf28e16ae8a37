// What a large working tree costs a one-shot turn: the wall time of a warm `vesk --prompt` turn
// against a loopback Anthropic-shaped peer that answers at once, run in an empty directory and
// in a checkout (this repository's, with its build trees, unless another is named), the two
// alternating in one loop so that the load of the machine falls on both alike.
//
// usage: vesk_oneshot_tree [path to vesk] [tree] [runs]
//        (the vesk beside this program, the source checkout it was built from, 21 runs)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace fs = std::filesystem;

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A failed run, or one whose answer is missing, ends the benchmark: its time would mean nothing.
double run_ms(const vesk::rt::Command& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = vesk::rt::run(cmd);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!out || out->status.code != 0 || out->out.find("Hello") == std::string::npos) {
    std::fprintf(stderr, "%s in %s failed: %s%s\n", cmd.argv[0].c_str(), cmd.cwd->c_str(),
                 out ? out->err.c_str() : "could not start", out ? out->out.c_str() : "");
    std::exit(1);
  }
  return ms;
}

std::size_t count_dirs(const fs::path& root) {
  std::size_t n = 1;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && !it->is_symlink(e2)) ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path vesk = fs::absolute(
      argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path() / "vesk");
  const fs::path tree = fs::absolute(argc > 2 ? fs::path(argv[2]) : fs::path(QETA_SOURCE_DIR));
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 21;

  testkit::TempDir home("vesk-bench-home");
  testkit::TempDir empty("vesk-bench-empty");
  testkit::ScriptedPeer server(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("Hello! How can I help?", "m")));

  vesk::rt::Command base;
  for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "OLLAMA_HOST", "ANTHROPIC_MODEL"})
    base.env.emplace_back(v, std::nullopt);
  base.env.emplace_back("HOME", home.path().string());
  base.env.emplace_back("ANTHROPIC_API_KEY", "k");
  base.env.emplace_back("ANTHROPIC_BASE_URL", server.url(""));
  base.argv = {vesk.string(), "-p", "anthropic", "-m", "m", "--prompt", "hi"};
  base.timeout = std::chrono::seconds(120);
  vesk::rt::Command in_empty = base, in_tree = base;
  in_empty.cwd = empty.path();
  in_tree.cwd = tree;

  // The first runs write the generated configuration files and warm the page cache.
  for (int i = 0; i < 2; ++i) {
    run_ms(in_empty);
    run_ms(in_tree);
  }
  std::vector<double> e, t;
  for (int i = 0; i < runs; ++i) {
    e.push_back(run_ms(in_empty));
    t.push_back(run_ms(in_tree));
  }
  const double me = median_ms(e), mt = median_ms(t);
  std::printf("runs: %d, alternating; medians of wall time of a warm one-shot turn\n", runs);
  std::printf("%-48s %10.2f ms\n", "empty directory", me);
  std::printf("%-48s %10.2f ms\n", (tree.string() + " (" + std::to_string(count_dirs(tree)) +
                                    " directories)")
                                       .c_str(),
              mt);
  std::printf("ratio: %.2f (goal: at most 1.5; empty directory at most 30 ms)\n", mt / me);
  return 0;
}
