// One decode step (L = 1) of a DeepSeek-V2 latent-attention layer with V2-Lite shapes (hidden
// 2048, 16 heads, kv_lora 512, rope 64, nope 128, v 128; 4-bit weights, group 64, bf16 cache)
// over 128 and 4096 cached positions, on the absorbed and the unabsorbed path, in tokens/s,
// each next to the bytes its path must read per step: the latent cache (absorbed) against the
// latent cache plus the keys and values it expands to (unabsorbed).
//
// The cache is filled with random latents and keys; every step starts from the same T cached
// positions, so the timing is that of the (T + 1)-th token.
//
// usage: quon_mla_layer [--quick]   (QETA_ARRAY_THREADS sets the threads)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "win-tarvo-server/arch/deepseek2.h"

namespace quon {
namespace {

using bench::Clock;
using bench::next_word;

constexpr int kHidden = 2048, kHeads = 16, kR = 512, kP = 64, kN = 128, kV = 128;

float next_unit() { return static_cast<float>(static_cast<int32_t>(next_word())) / 2.2e9f; }

mx::array random_bf16(mx::Shape shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (auto& f : v) f = next_unit();
  mx::array a = mx::astype(mx::array(v, shape), mx::bfloat16);
  a.eval();
  return a;
}

double run(const WeightMap& weights, const ModelConfig& config, int cached, bool absorbed,
           int steps) {
  setenv("QETA_MLA_ABSORB", absorbed ? "1" : "0", 1);
  const mx::array latents = random_bf16({cached, kR});
  const mx::array keys = random_bf16({cached, kP});
  std::vector<mx::array> xs;
  for (int i = 0; i < 8; ++i) xs.push_back(random_bf16({1, kHidden}));
  auto step = [&](int i) {
    deepseek2::latent_cache = {latents};
    deepseek2::rope_cache = {keys};
    deepseek2::cache_len = cached;
    mx::array y = deepseek2::attention(xs[static_cast<size_t>(i) % xs.size()], weights, 0, config);
    y.eval();
  };
  for (int i = 0; i < 3; ++i) step(i);
  std::vector<double> t;
  for (int i = 0; i < steps; ++i) {
    const auto t0 = Clock::now();
    step(i);
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return 1.0 / t[t.size() / 2];
}

}  // namespace
}  // namespace quon

int main(int argc, char** argv) {
  using namespace quon;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  ModelConfig config;
  config.arch = "DeepseekV2ForCausalLM";
  config.hidden_size = kHidden;
  config.num_hidden_layers = 1;
  config.num_attention_heads = kHeads;
  config.num_key_value_heads = kHeads;
  config.rope_theta = 10000.0f;
  config.quant_mode = "affine";
  MlaConfig mla;
  mla.kv_lora_rank = kR;
  mla.qk_nope_head_dim = kN;
  mla.qk_rope_head_dim = kP;
  mla.v_head_dim = kV;
  mla.rope_scaling_factor = 40.0f;
  mla.mscale = 0.707f;
  mla.mscale_all_dim = 0.707f;
  config.mla = mla;

  WeightMap w;
  const std::string p = "model.layers.0.self_attn.";
  uint64_t weight_bytes = bench::put_packed(w, p + "q_proj", {}, kHeads * (kN + kP), kHidden, 4);
  weight_bytes += bench::put_packed(w, p + "kv_a_proj_with_mqa", {}, kR + kP, kHidden, 4);
  weight_bytes += bench::put_packed(w, p + "kv_b_proj", {}, kHeads * (kN + kV), kR, 4);
  weight_bytes += bench::put_packed(w, p + "o_proj", {}, kHidden, kHeads * kV, 4);
  w.insert_or_assign(p + "kv_a_layernorm.weight", mx::astype(mx::ones({kR}), mx::bfloat16));

  const int steps = quick ? 10 : 40;
  const uint64_t bf16 = 2;
  std::printf("one latent-attention layer, V2-Lite shapes, decode step; weights %.1f MB/step\n",
              weight_bytes / 1e6);
  std::printf("values per token and layer: latent cache %d, expanded keys and values %d\n",
              deepseek2::cached_values_per_token(mla),
              deepseek2::full_kv_values_per_token(mla, kHeads));
  for (int cached : {128, 4096}) {
    const uint64_t latent =
        static_cast<uint64_t>(cached) * deepseek2::cached_values_per_token(mla) * bf16;
    const uint64_t expanded =
        static_cast<uint64_t>(cached) * deepseek2::full_kv_values_per_token(mla, kHeads) * bf16;
    const double a = run(w, config, cached, true, steps);
    const double u = run(w, config, cached, false, steps);
    std::printf("T=%-5d absorbed   %8.1f tok/s   reads latent cache %8.2f MB/step\n", cached, a,
                latent / 1e6);
    std::printf(
        "T=%-5d unabsorbed %8.1f tok/s   reads latent cache %8.2f MB + expanded keys "
        "and values %8.2f MB/step\n",
        cached, u, latent / 1e6, expanded / 1e6);
    std::fflush(stdout);
  }
  return 0;
}
