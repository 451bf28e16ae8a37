// Decode and prefill speed of the Llama forward over a synthetic model with 8B Llama shapes and
// random 4-bit weights, printed next to the machine's read bandwidth and the bound it sets.
// usage: quon_dense_decode [model_dir]   (without one, the generator writes it under $TMPDIR)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/synthetic_llama8b.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

using bench::Clock;
using bench::seconds_since;

namespace {

mx::array random_tokens(int n, int vocab, uint32_t seed) {
  std::vector<int32_t> ids(static_cast<size_t>(n));
  for (int32_t& id : ids) {
    seed = seed * 1664525u + 1013904223u;
    id = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(vocab));
  }
  return mx::array(ids, {n}, mx::int32);
}

// Decode tokens/s over `steps` single-token forwards after a warm-up step.
double decode_rate(const quon::WeightMap& w, const quon::ModelConfig& cfg, int steps) {
  mx::array(quon::llama::forward(random_tokens(1, cfg.vocab_size, 1), w, cfg)).eval();
  auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) {
    mx::array logits = quon::llama::forward(random_tokens(1, cfg.vocab_size, 2 + i), w, cfg);
    logits.eval();
  }
  return steps / seconds_since(t0);
}

// Stands in for a long prompt: every layer holds `ctx` positions, as after a prefill.
void fill_cache(const quon::ModelConfig& cfg, int ctx, mx::Dtype dtype) {
  quon::llama::reset_cache(cfg.num_hidden_layers);
  for (int i = 0; i < cfg.num_hidden_layers; ++i) {
    mx::array k = mx::zeros({1, cfg.num_key_value_heads, ctx, cfg.head_dim}, dtype);
    mx::array v = mx::zeros({1, cfg.num_key_value_heads, ctx, cfg.head_dim}, dtype);
    mx::eval(k, v);
    quon::llama::k_caches[static_cast<size_t>(i)] = k;
    quon::llama::v_caches[static_cast<size_t>(i)] = v;
  }
  quon::llama::cache_len = ctx;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = bench::synthetic_llama8b_dir(argc > 1 ? argv[1] : "");
  bool wrote = false;
  if (!bench::ensure_synthetic_llama8b(dir, wrote)) return 1;

  const double bw = bench::read_bandwidth_gbs(size_t{2} << 30);
  quon::ModelConfig cfg = quon::load_config(dir);
  quon::WeightMap w = quon::load_weights(dir);
  quon::preload_weights(w);
  // A decode step reads every weight once, except the embedding table, of which it reads a row.
  double bytes = 0;
  for (const auto& [name, a] : w) {
    if (name.rfind("model.embed_tokens.", 0) != 0) bytes += static_cast<double>(a.nbytes());
  }
  const double bound = bw * 1e9 / bytes;

  quon::arch_reset_flag() = true;
  mx::array(quon::llama::forward(random_tokens(16, cfg.vocab_size, 7), w, cfg)).eval();  // warm
  quon::arch_reset_flag() = true;
  auto t0 = Clock::now();
  mx::array(quon::llama::forward(random_tokens(512, cfg.vocab_size, 9), w, cfg)).eval();
  const double prefill = 512 / seconds_since(t0);

  quon::arch_reset_flag() = true;
  mx::array(quon::llama::forward(random_tokens(128, cfg.vocab_size, 11), w, cfg)).eval();
  const double decode128 = decode_rate(w, cfg, 16);

  fill_cache(cfg, 4096, mx::bfloat16);
  const double decode4096 = decode_rate(w, cfg, 16);

  std::printf("model: %s (%d layers, hidden %d, 4-bit)\n", dir.c_str(), cfg.num_hidden_layers,
              cfg.hidden_size);
  std::printf("read bandwidth:          %8.1f GB/s\n", bw);
  std::printf("weight bytes per token:  %8.2f GB\n", bytes / 1e9);
  std::printf("bandwidth bound:         %8.2f tokens/s\n", bound);
  std::printf("decode at context 128:   %8.2f tokens/s (%.0f%% of bound)\n", decode128,
              100 * decode128 / bound);
  std::printf("decode at context 4096:  %8.2f tokens/s (%.0f%% of bound)\n", decode4096,
              100 * decode4096 / bound);
  std::printf("prefill of 512 tokens:   %8.2f tokens/s\n", prefill);
  return 0;
}
