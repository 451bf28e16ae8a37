// Group loading, the hot path of weight streaming: every weight group of a checkpoint loaded and
// materialised (every byte read) through the safetensors persister over the split directory and
// through the indexed persister over the unsplit checkpoint, next to a plain sequential pread of
// the same files in the same run; each from the page cache and cold (pages dropped with
// posix_fadvise). Also the split's copy rate next to cp of the same checkpoint.
// usage: quon_group_load CHECKPOINT_DIR WORK_DIR   (WORK_DIR receives the split and the cp copy)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"
#include "win-tarvo-server/stream/safetensors_persister.h"

namespace fs = std::filesystem;

namespace {

using bench::drop_cache;
using bench::pread_files;

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bytes of every group's arrays, each evaluated and read through.
uint64_t load_groups(quon::ModelPersister& p, const std::vector<std::string>& groups) {
  uint64_t bytes = 0;
  for (const std::string& g : groups) {
    quon::WeightMap w = p.load_layer(g);
    for (auto& [name, a] : w) {
      a.eval();
      bench::g_page_sink = bench::g_page_sink + bench::touch(a.data<uint8_t>(), a.nbytes());
      bytes += a.nbytes();
    }
  }
  return bytes;
}

void row(const char* what, const char* cache, uint64_t bytes, double s) {
  std::printf("  %-34s %-6s %8.3f GB %8.3f s %7.2f GB/s\n", what, cache, bytes / 1e9, s,
              bytes / 1e9 / s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CHECKPOINT_DIR WORK_DIR\n", argv[0]);
    return 2;
  }
  const std::string src = argv[1];
  const fs::path work = argv[2];
  const std::string split = (work / "split").string();
  const fs::path copy = work / "cp";
  fs::remove_all(split);
  fs::remove_all(copy);
  fs::create_directories(copy);
  const quon::LayerLayout layout =
      quon::resolve_arch_compat("LlamaForCausalLM", false, "/nonexistent-arch-packs");
  const std::vector<std::string> sources = quon::enumerate_source_shards(src);

  std::printf("copy of the checkpoint (source in the page cache)\n");
  pread_files(sources);
  quon::SplitResult r;
  const double split_s = seconds([&] { r = quon::split_checkpoint(src, split, layout); });
  row("split_checkpoint (syncs each shard)", "warm", r.total_bytes, split_s);
  std::string cp = "cp";
  for (const std::string& s : sources) cp += " '" + s + "'";
  cp += " '" + copy.string() + "/'";
  const double cp_s = seconds([&] { (void)std::system(cp.c_str()); });
  uint64_t cp_bytes = 0;
  for (const std::string& s : sources) cp_bytes += fs::file_size(s);
  row("cp", "warm", cp_bytes, cp_s);
  const double sync_s =
      seconds([&] { (void)std::system(("sync '" + copy.string() + "'/*").c_str()); });
  row("cp, then sync of the copies", "warm", cp_bytes, cp_s + sync_s);
  fs::remove_all(copy);

  std::vector<std::string> shards;
  for (const std::string& g : r.groups) shards.push_back(split + "/" + g + ".safetensors");
  quon::SafetensorsPersister split_p(split);
  quon::IndexedCheckpointPersister indexed_p(src, layout);
  std::printf("\nevery group loaded and read through, %zu groups\n", r.groups.size());
  for (const char* cache : {"cold", "warm"}) {
    const bool cold = std::string(cache) == "cold";
    uint64_t n = 0;
    if (cold) drop_cache(shards);
    double s = seconds([&] { n = pread_files(shards); });
    row("pread of the group shards", cache, n, s);
    if (cold) drop_cache(shards);
    s = seconds([&] { n = load_groups(split_p, r.groups); });
    row("SafetensorsPersister", cache, n, s);
    if (cold) drop_cache(sources);
    s = seconds([&] { n = pread_files(sources); });
    row("pread of the source shards", cache, n, s);
    if (cold) drop_cache(sources);
    s = seconds([&] { n = load_groups(indexed_p, r.groups); });
    row("IndexedCheckpointPersister", cache, n, s);
    if (cold) {
      // Then everything once more from disk, so that the warm runs find it in the cache.
      pread_files(shards);
      pread_files(sources);
    }
  }
  std::printf("(checksum %llu)\n", static_cast<unsigned long long>(bench::g_page_sink));
  return 0;
}
