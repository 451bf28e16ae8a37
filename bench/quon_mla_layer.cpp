// One decode step (L = 1) of a DeepSeek-V2 latent-attention layer with V2-Lite shapes (hidden
// 2048, 16 heads, kv_lora 512, rope 64, nope 128, v 128; 4-bit weights, group 64, bf16 cache)
// over 128 and 4096 cached positions, on the absorbed and the unabsorbed path, in tokens/s,
// each next to the bytes its path must read per step: the latent cache (absorbed) against the
// latent cache plus the keys and values it expands to (unabsorbed).
//
// The cache is filled with random latents and keys; every step starts from the same T cached
// positions, so the timing is that of the (T + 1)-th token.
//
// Beside it, on the same shapes and cached positions, the backend's plain-loop latent attention
// (one thread, float32 weights and cache, a compressed query of width 1536 since that path always
// projects through one): one decode step, projection included, on its absorbed and its full path.
//
// usage: quon_mla_layer [--quick]   (QETA_ARRAY_THREADS sets the framework's threads)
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
#include "win-tarvo-server/backend/mla_attention.h"

namespace quon {
namespace {

using bench::Clock;
using bench::next_word;

constexpr int kHidden = 2048, kHeads = 16, kR = 512, kP = 64, kN = 128, kV = 128;
constexpr int kCpuQ = 1536;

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

// --- the backend's plain-loop path -------------------------------------------------------------

MLAConfig cpu_config() {
  MLAConfig c;
  c.hidden_size = kHidden;
  c.num_heads = kHeads;
  c.q_lora_rank = kCpuQ;
  c.kv_lora_rank = kR;
  c.qk_nope_head_dim = kN;
  c.qk_rope_head_dim = kP;
  c.v_head_dim = kV;
  c.softmax_scale = 1.0f / std::sqrt(static_cast<float>(kN + kP));
  return c;
}

std::vector<float> random_f32(size_t n, int fan_in) {
  std::vector<float> v(n);
  const float k = 1.0f / std::sqrt(static_cast<float>(fan_in));
  for (auto& f : v) f = next_unit() * k;
  return v;
}

MLAWeights cpu_weights() {
  MLAWeights w;
  w.q_a_proj = random_f32(size_t{kCpuQ} * kHidden, kHidden);
  w.q_a_layernorm.assign(kCpuQ, 1.0f);
  w.q_b_proj = random_f32(size_t{kHeads} * (kN + kP) * kCpuQ, kCpuQ);
  w.kv_a_proj_with_mqa = random_f32(size_t{kR + kP} * kHidden, kHidden);
  w.kv_a_layernorm.assign(kR, 1.0f);
  w.kv_b_proj = random_f32(size_t{kHeads} * (kN + kV) * kR, kR);
  w.o_proj = random_f32(size_t{kHidden} * kHeads * kV, kHeads * kV);
  return w;
}

uint64_t cpu_weight_bytes(const MLAWeights& w) {
  return (w.q_a_proj.size() + w.q_a_layernorm.size() + w.q_b_proj.size() +
          w.kv_a_proj_with_mqa.size() + w.kv_a_layernorm.size() + w.kv_b_proj.size() +
          w.o_proj.size()) *
         sizeof(float);
}

// Tokens/s of the (cached + 1)-th token: every step starts from a copy of the same cache, made
// outside the timed region.
double run_cpu(const MLAConfig& cfg, const MLAWeights& w, int cached, bool absorbed, int steps) {
  MLAKvCache base(cfg, 1);
  const std::vector<float> lat = random_f32(static_cast<size_t>(cached) * kR, 1);
  const std::vector<float> rot = random_f32(static_cast<size_t>(cached) * kP, 1);
  for (int t = 0; t < cached; ++t) {
    base.append(0, lat.data() + static_cast<size_t>(t) * kR,
                rot.data() + static_cast<size_t>(t) * kP);
  }
  std::vector<std::vector<float>> xs;
  for (int i = 0; i < 8; ++i) xs.push_back(random_f32(kHidden, 1));
  std::vector<float> q(static_cast<size_t>(kHeads) * (kN + kP)), out(kHidden);
  std::vector<double> t;
  for (int i = -1; i < steps; ++i) {  // one warm-up step
    MLAKvCache cache = base;
    const auto t0 = Clock::now();
    mla_project(cfg, w, cache, 0, xs[static_cast<size_t>(i + 1) % xs.size()].data(), 1, cached,
                q.data());
    if (absorbed) {
      mla_attention_absorbed(cfg, w, cache, 0, q.data(), 1, cached, out.data());
    } else {
      mla_attention_full(cfg, w, cache, 0, q.data(), 1, cached, out.data());
    }
    if (i >= 0) t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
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
  const MLAConfig cpu_cfg = cpu_config();
  const MLAWeights cpu_w = cpu_weights();
  std::printf("plain-loop path: one thread, float32 weights %.1f MB/step, float32 cache\n",
              cpu_weight_bytes(cpu_w) / 1e6);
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
    // The full plain-loop path expands every cached latent for every head: seconds per step at
    // 4096 positions, so it takes fewer steps there.
    const int cpu_steps = quick ? 3 : 10;
    const double ca = run_cpu(cpu_cfg, cpu_w, cached, true, cpu_steps);
    const double cf = run_cpu(cpu_cfg, cpu_w, cached, false, cached > 1024 ? 3 : cpu_steps);
    const double cpu_latent = static_cast<double>(cached) * (kR + kP) * 4;
    std::printf("T=%-5d plain-loop absorbed %8.1f tok/s   reads latent cache %8.2f MB/step\n",
                cached, ca, cpu_latent / 1e6);
    std::printf("T=%-5d plain-loop full     %8.1f tok/s   reads latent cache %8.2f MB/step\n",
                cached, cf, cpu_latent / 1e6);
    std::fflush(stdout);
  }
  return 0;
}
