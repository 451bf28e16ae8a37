// The model-roots walk and a whole catalogue build over 1,000 model folders (plus GGUF files and
// noise), next to `find <root> -maxdepth 3` over the same tree as the floor a walk can reach.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/util/rt/process.h"

namespace {

namespace fs = std::filesystem;
using namespace vesk;

// Creates the parent folders first, since an ofstream opens a file but makes no directories.
// Binary mode writes the bytes unchanged, including the NULs of the safetensors header.
void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// One tree for every benchmark of the process.
struct Tree {
  // Declared before root, which is initialised from home.path(): members are initialised in
  // declaration order.
  testkit::TempHome home;
  testkit::ScopedEnv path{"PATH", "/usr/bin:/bin"};
  testkit::ScopedEnv port{"VESK_MLX_PORT", "9"};  // nothing serves there
  fs::path root = home.path() / "models";
  Tree() {
    // The explicit length of 10 is needed because the literal holds NUL bytes, at which a plain C
    // string would end after one byte. Eight bytes give the little-endian header length 2, then
    // come the two bytes "{}".
    const std::string header("\x02\0\0\0\0\0\0\0{}", 10);  // a header-only safetensors file
    for (int org = 0; org < 20; ++org) {
      for (int m = 0; m < 50; ++m) {
        const fs::path dir = root / ("org" + std::to_string(org)) /
                             ("Model-" + std::to_string(org) + "-" + std::to_string(m) + "B");
        put(dir / "config.json", "{}");
        put(dir / "model.safetensors", header);
        put(dir / "tokenizer.json", "{}");
      }
      // These files lie three levels below root (org, gguf, file), so the configured depth of 3
      // and find's -maxdepth 3 both just reach them.
      for (int g = 0; g < 10; ++g)
        put(root / ("org" + std::to_string(org)) / "gguf" /
                ("quant-" + std::to_string(org) + "-" + std::to_string(g) + "-Q4_K_M.gguf"),
            "GGUF");
      put(root / ("org" + std::to_string(org)) / "README.md", "noise");
      put(root / ("org" + std::to_string(org)) / ".cache" / "x.bin", "noise");
    }
    put(home.path() / ".vesk" / "model-roots.toml",
        "[[roots]]\npath = \"~/models\"\nlabel = \"M\"\ndepth = 3\n");
    model_catalog::roots::invalidate();
  }
};

// The tree is built on the first call, by whichever benchmark runs first, and then shared. Each
// benchmark calls this before its timing loop, so writing thousands of files is never measured.
Tree& tree() {
  static Tree t;
  return t;
}

void BM_RootsWalk(benchmark::State& state) {
  Tree& t = tree();
  std::size_t n = 0;
  for (auto _ : state) n = model_catalog::roots::discover().size();
  state.counters["models"] = static_cast<double>(n);
  (void)t;
}
BENCHMARK(BM_RootsWalk)->Unit(benchmark::kMillisecond);

// Each iteration starts a find process and collects its output, so process start-up is part of the
// time.
void BM_FindMaxdepth3(benchmark::State& state) {
  Tree& t = tree();
  rt::Command cmd{.argv = {"find", t.root.string(), "-maxdepth", "3"}};
  // 64 MiB, far above what find prints here: 215 paths for each of 20 orgs plus the root, 4,301
  // lines.
  cmd.output_cap = 64 << 20;
  for (auto _ : state) benchmark::DoNotOptimize(rt::run(cmd));
}
BENCHMARK(BM_FindMaxdepth3)->Unit(benchmark::kMillisecond);

void BM_WholeBuild(benchmark::State& state) {
  Tree& t = tree();
  std::size_t n = 0;
  for (auto _ : state) n = model_catalog::loader::build().entries.size();
  state.counters["entries"] = static_cast<double>(n);
  (void)t;
}
BENCHMARK(BM_WholeBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
