// A separate process over the attention-state tiers, configured by the environment as the
// server would be: it fills or reads an arena's pages, or writes disk slots until killed.
//
//   kv_driver fill <model_dir|-> <tokens>    store pages of a deterministic prompt, demote all
//   kv_driver read <model_dir|-> <tokens>    fetch them; prints "indexed=I hits=H misses=M
//                                            recompute=R equal=E"
//   kv_driver crash <first_key>              store slot blobs forever (until SIGKILL)
//   kv_driver verify                         prints "indexed=I ok=O bad=B"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "win-tarvo-server/backend/byte_helpers.h"
#include "win-tarvo-server/kvcache/arena/paged_arena.h"
#include "win-tarvo-server/kvcache/block_keys.h"

namespace {

using namespace quon;
namespace tn = ::tensor;

constexpr int kLayers = 2;
constexpr int kBlock = 16;
constexpr int kHeads = 2;
constexpr int kDim = 8;

std::vector<int32_t> prompt(int n) {
  std::vector<int32_t> t(n);
  for (int i = 0; i < n; ++i) t[i] = (i * 7919 + 13) % 50000;
  return t;
}

tn::array layer_tensor(int layer, int n, int which) {
  std::vector<float> v(static_cast<size_t>(kHeads) * n * kDim);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = static_cast<float>((static_cast<int>(i) * 31 + layer * 7 + which * 3) % 97) / 17.0f;
  return tn::astype(tn::array(v, {1, kHeads, n, kDim}), tn::float16);
}

CacheTypeMap types() { return CacheTypeMap(kLayers, 0); }

// Slot blobs whose content follows from the key alone, of a length that varies with it.
uint64_t blob_len(uint64_t key) { return 1000 + key % 5000; }

int fill_or_read(bool fill, const char* model_dir, int n) {
  if (std::strcmp(model_dir, "-") != 0) set_loaded_model_dir(model_dir);
  KVPageArena arena(kLayers * 4096, types(), "kvreuse", kBlock);
  auto tokens = prompt(n);
  auto chunks = chunk_hash_keys(tokens, kBlock, 0);
  if (fill) {
    for (int l = 0; l < kLayers; ++l) {
      arena.store(1, l, tokens, layer_tensor(l, n, 0), layer_tensor(l, n, 1));
      arena.release(1, l + 1);
    }
    for (int l = 0; l < kLayers; ++l)
      for (const ChunkKey& c : chunks) arena.demote(arena.block_key(c.key, l));
    // What a shutdown keeps: the host tier moved down to disk.
    while (arena.tiers()->demote_one_host_block()) {
    }
    std::printf("disk_writes=%llu\n", (unsigned long long)arena.tiers()->disk_writes);
    return 0;
  }
  int recompute = 0, equal = 0;
  for (int l = 0; l < kLayers; ++l) {
    tn::array k = layer_tensor(l, n, 0), v = layer_tensor(l, n, 1);
    for (const ChunkKey& c : chunks) {
      auto page = arena.fetch(arena.block_key(c.key, l));
      if (!page) {
        ++recompute;
        continue;
      }
      int s = static_cast<int>(c.start), e = static_cast<int>(c.end);
      tn::array want_k = tn::slice(k, {0, 0, s, 0}, {1, kHeads, e, kDim});
      tn::array want_v = tn::slice(v, {0, 0, s, 0}, {1, kHeads, e, kDim});
      auto a = pack_kv_page(*page), b = pack_kv_page({want_k, want_v});
      equal += a == b;
    }
  }
  KVTierStore* t = arena.tiers();
  std::printf("indexed=%zu hits=%llu misses=%llu recompute=%d equal=%d\n", t->disk().indexed(),
              (unsigned long long)t->disk_hits, (unsigned long long)t->misses, recompute, equal);
  return 0;
}

int crash(uint64_t first) {
  auto store = make_kv_tiers();
  if (!store) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  for (uint64_t k = first;; ++k) {
    auto blob = kv_block_bytes(k, blob_len(k));
    store->disk().put(k, blob.data(), blob.size());
  }
}

int verify() {
  auto store = make_kv_tiers();
  if (!store) return 2;
  int ok = 0, bad = 0;
  auto keys = store->disk().keys();
  for (uint64_t k : keys) {
    auto got = store->disk().get(k);
    if (got && *got == kv_block_bytes(k, blob_len(k))) {
      ++ok;
    } else {
      ++bad;
    }
  }
  std::printf("indexed=%zu ok=%d bad=%d\n", keys.size(), ok, bad);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if ((mode == "fill" || mode == "read") && argc == 4)
    return fill_or_read(mode == "fill", argv[2], std::atoi(argv[3]));
  if (mode == "crash" && argc == 3) return crash(std::strtoull(argv[2], nullptr, 10));
  if (mode == "verify") return verify();
  std::fprintf(stderr,
               "usage: kv_driver fill|read <model_dir|-> <tokens> | crash <key> | verify\n");
  return 64;
}
