// A second request over a long shared prefix: cold prefill of the whole prompt next to warm runs
// that take the prefix's attention state from arena pages in memory, in the host tier and in the
// disk tier (plain and fp8), prefilling only the tail. Prints time, bytes read and how the warm
// logits compare with the cold ones.
// usage: quon_kv_tiers [model_dir] [prefix_tokens=4096] [tail_tokens=64]
//        (without a model, kv_tier_checkpoint.py writes a Qwen 3 0.6B-shaped one under $TMPDIR)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/kvcache/arena/paged_arena.h"
#include "win-tarvo-server/kvcache/block_keys.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A linear congruential generator that relies on unsigned wrap-around at 32 bits. The low 8 bits
// are dropped because they repeat with short periods, and the modulo keeps ids in [0, vocab), so
// vocab must be positive. The same seed gives the same ids on every run.
std::vector<int32_t> random_ids(int n, int vocab, uint32_t seed) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int32_t& id : ids) {
    seed = seed * 1664525u + 1013904223u;
    id = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(vocab));
  }
  return ids;
}

mx::array as_array(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

// Converts to float32 and evaluates before taking the pointer, then copies the values out so that
// they outlive the local array.
std::vector<float> logits_of(mx::array a) {
  a = mx::astype(a, mx::float32);
  a.eval();
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

// A null value removes the variable, so a mode without quantisation also drops a setting inherited
// from the shell.
void set_env(const char* k, const char* v) {
  if (v) {
    ::setenv(k, v, 1);
  } else {
    ::unsetenv(k);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  const int prefix_n = argc > 2 ? std::atoi(argv[2]) : 4096;
  const int tail_n = argc > 3 ? std::atoi(argv[3]) : 64;
  // The process id in the name keeps simultaneous runs out of each other's files.
  const fs::path scratch =
      fs::temp_directory_path() / ("quon-kv-tiers-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  if (dir.empty()) {
    dir = (scratch / "model").string();
    std::string cmd =
        "/usr/bin/python3 " + std::string(QETA_SOURCE_DIR) + "/bench/kv_tier_checkpoint.py " + dir;
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  quon::ModelConfig cfg = quon::load_config(dir);
  quon::WeightMap w = quon::load_weights(dir);
  quon::preload_weights(w);
  const int layers = cfg.num_hidden_layers;
  std::vector<int32_t> prefix = random_ids(prefix_n, cfg.vocab_size, 5);
  std::vector<int32_t> tail = random_ids(tail_n, cfg.vocab_size, 6);

  // Cold: the whole prompt, prefix then tail.
  quon::arch_reset_flag() = true;
  auto t0 = Clock::now();
  // The prefix is evaluated on its own and leaves its state in the global caches that the tail
  // call continues from. The tail is then a forward call of the same length as in the warm runs,
  // so the logits can be compared value by value.
  mx::array(quon::qwen3dense::forward(as_array(prefix), w, cfg)).eval();
  std::vector<float> cold = logits_of(quon::qwen3dense::forward(as_array(tail), w, cfg));
  const double cold_s = since(t0);
  // Keeps the cold caches before the warm runs reset the globals; every arena below is filled from
  // these arrays.
  std::vector<mx::array> ks = quon::qwen3dense::k_caches, vs = quon::qwen3dense::v_caches;
  std::printf("model %s: %d layers, cache %s, prefix %d + tail %d tokens\n", dir.c_str(), layers,
              mx::dtype_name(ks[0].dtype()).c_str(), prefix_n, tail_n);
  std::printf("%-22s %10s %14s  %s\n", "run", "seconds", "bytes read", "logits against cold");
  std::printf("%-22s %10.3f %14s  %s\n", "cold prefill", cold_s, "-", "reference");

  struct Mode {
    const char* name;
    const char* where;  // memory, host or disk
    const char* quant;
  };
  const Mode modes[] = {{"warm memory", "memory", nullptr},
                        {"warm host tier", "host", nullptr},
                        {"warm disk tier", "disk", nullptr},
                        {"warm host tier fp8", "host", "fp8"},
                        {"warm disk tier fp8", "disk", "fp8"}};
  for (const Mode& m : modes) {
    const fs::path kv = scratch / (std::string("kv-") + m.where + (m.quant ? "-fp8" : ""));
    set_env("QETA_KV_TIER", "");
    set_env("QETA_KV_TIER_DIR", kv.c_str());
    // The comparison goes through std::string because comparing two char pointers would compare
    // addresses. Disk modes cut the host budget to 1 so that pages come from disk.
    set_env("QETA_KV_TIER_HOST_MB", std::string(m.where) == "disk" ? "1" : "16384");
    set_env("QETA_KV_TIER_DISK_MB", "16384");
    set_env("QETA_KV_MEM_MB", "16384");
    set_env("QETA_KV_STORAGE_QUANT", m.quant);
    quon::KVPageArena arena(layers * 4096, quon::build_cache_type_map(cfg),
                            quon::kv_arena_model_identity(dir), 256);
    // The 256 here has to agree with the one given to the arena, since these chunk keys are used
    // to look up the pages it stored.
    auto chunks = quon::chunk_hash_keys(prefix, 256, 0);
    for (int l = 0; l < layers; ++l) arena.store(1, l, prefix, ks[l], vs[l]);
    if (std::string(m.where) != "memory") {
      // Request 1 gives up its pages before they are demoted, layer by layer and chunk by chunk.
      // Memory mode skips both steps and fetches the pages where they are.
      arena.release(1, layers);
      for (int l = 0; l < layers; ++l)
        for (const auto& c : chunks) arena.demote(arena.block_key(c.key, l));
    }
    quon::KVTierStore* tiers = arena.tiers();
    // The counters are read after storing and demoting, so the later difference covers only the
    // fetches. The pointer is used in every mode, memory included, so the arena must have a tier
    // store each time.
    const uint64_t before = tiers->host_bytes_served + tiers->disk_bytes_served;
    // Clears the state of the previous run before the clock starts, so the reset is not charged to
    // the warm time.
    quon::arch_reset_flag() = true;
    quon::qwen3dense::reset_cache(layers);
    auto t1 = Clock::now();
    uint64_t mem_bytes = 0;
    bool missing = false;
    for (int l = 0; l < layers && !missing; ++l) {
      std::vector<mx::array> kp, vp;
      for (const auto& c : chunks) {
        auto page = arena.fetch(arena.block_key(c.key, l));
        if (!page) {
          missing = true;
          break;
        }
        // Tier counters cover the host and disk modes; memory mode adds up the sizes of the pages
        // it uses instead.
        if (std::string(m.where) == "memory") mem_bytes += page->K.nbytes() + page->V.nbytes();
        kp.push_back(page->K);
        vp.push_back(page->V);
      }
      if (missing) break;
      // Axis 2 is the token position. Pages were pushed in chunk order, so joining them restores
      // the prefix order. Any deferred copying is finished by logits_of at the latest, still
      // inside the timed span.
      quon::qwen3dense::k_caches[l] = mx::concatenate(kp, 2);
      quon::qwen3dense::v_caches[l] = mx::concatenate(vp, 2);
    }
    // One absent page abandons the whole mode, since a prefix with a gap cannot be continued. The
    // partly filled caches are reset at the start of the next mode.
    if (missing) {
      std::printf("%-22s %10s\n", m.name, "miss");
      continue;
    }
    // Makes the tail start at position prefix_n, so the joined pages have to cover exactly that
    // many positions.
    quon::qwen3dense::cache_len = prefix_n;
    std::vector<float> warm = logits_of(quon::qwen3dense::forward(as_array(tail), w, cfg));
    const double warm_s = since(t1);
    const uint64_t read = tiers->host_bytes_served + tiers->disk_bytes_served - before + mem_bytes;
    // The largest difference is reported against the largest cold magnitude: 0.5 against 20 prints
    // 2.50%.
    double max_diff = 0, max_cold = 0;
    for (size_t i = 0; i < warm.size() && i < cold.size(); ++i) {
      max_diff = std::max(max_diff, double(std::fabs(warm[i] - cold[i])));
      max_cold = std::max(max_cold, double(std::fabs(cold[i])));
    }
    const bool same_top = std::max_element(warm.begin(), warm.end()) - warm.begin() ==
                          std::max_element(cold.begin(), cold.end()) - cold.begin();
    // Sizes are compared first so that memcmp cannot read past the shorter vector; 4 is the size
    // of a float.
    const bool bitwise =
        warm.size() == cold.size() && std::memcmp(warm.data(), cold.data(), warm.size() * 4) == 0;
    char verdict[64];
    if (bitwise) {
      std::snprintf(verdict, sizeof verdict, "bitwise");
    } else {
      // fp8 keeps about two significant bits of mantissa: the tolerance is relative to the
      // logits' range, and the greedy choice must not change.
      std::snprintf(verdict, sizeof verdict, "max|d|=%.3g (%.2f%%%s)", max_diff,
                    max_cold > 0 ? 100.0 * max_diff / max_cold : 0.0,
                    same_top ? "" : ", top differs");
    }
    std::printf("%-22s %10.3f %14llu  %s\n", m.name, warm_s, (unsigned long long)read, verdict);
  }
  std::error_code ec;
  // The error code overload keeps a failed clean-up from throwing after the results are printed. A
  // generated model goes too, while one named on the command line is left alone unless it lies
  // under this directory.
  fs::remove_all(scratch, ec);
  return 0;
}
