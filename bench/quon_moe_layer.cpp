// One decode step (N = 1) of a mixture-of-experts feed-forward layer with random 4-bit weights
// (group 64): the router, the three gathered expert products and the weighted combination, next
// to the dense gated MLP with the same active parameter count, each in tokens/s and in GB/s of
// weights read beside the machine's read bandwidth measured in the same run.
//
//   Mixtral shapes:    hidden 4096, 8 experts of width 14336, top 2; dense equal width 28672
//   Qwen 3 MoE shapes: hidden 2048, 128 experts of width 768, top 8; dense equal width 6144
//
// Each step takes a new random input row, so the routed experts change from step to step as
// they do in a decode; layers are cycled through copies so no step finds its weights in a cache.
//
// usage: quon_moe_layer [--quick]   (QETA_ARRAY_THREADS sets the threads)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/qwen3moe.h"

namespace quon {
namespace {

using bench::Clock;
using bench::next_word;
using bench::put_packed;
using bench::seconds_since;

struct Shape {
  const char* name;
  int hidden, experts, width, top_k, dense_width, copies;
};

struct Result {
  double tokens_per_s = 0, gbs = 0;
};

template <typename F>
Result time_steps(int hidden, int steps, uint64_t bytes_per_step, F&& step) {
  std::vector<mx::array> xs;
  for (int i = 0; i < 16; ++i) {
    std::vector<float> v(static_cast<size_t>(hidden));
    for (auto& f : v) f = static_cast<float>(static_cast<int32_t>(next_word())) / 2.2e9f;
    xs.push_back(mx::astype(mx::array(v, {1, hidden}), mx::bfloat16));
  }
  mx::eval(xs);
  for (int i = 0; i < 3; ++i) step(xs[0], i).eval();  // warm-up
  std::vector<double> t;
  for (int i = 0; i < steps; ++i) {
    auto t0 = Clock::now();
    step(xs[static_cast<size_t>(i) % xs.size()], i).eval();
    t.push_back(seconds_since(t0));
  }
  std::sort(t.begin(), t.end());
  const double median = t[t.size() / 2];
  return {1.0 / median, static_cast<double>(bytes_per_step) / median / 1e9};
}

void run(const Shape& s, int steps, double bandwidth) {
  ModelConfig config;
  config.hidden_size = s.hidden;
  config.num_experts = s.experts;
  config.num_experts_per_tok = s.top_k;
  config.quant_mode = "affine";
  WeightMap moe;
  uint64_t expert_bytes = 0, router_bytes = 0;
  for (int c = 0; c < s.copies; ++c) {
    const std::string p = "model.layers." + std::to_string(c) + ".mlp.";
    router_bytes = put_packed(moe, p + "gate", {}, s.experts, s.hidden, 8);
    expert_bytes = put_packed(moe, p + "switch_mlp.gate_proj", {s.experts}, s.width, s.hidden, 4);
    expert_bytes += put_packed(moe, p + "switch_mlp.up_proj", {s.experts}, s.width, s.hidden, 4);
    expert_bytes += put_packed(moe, p + "switch_mlp.down_proj", {s.experts}, s.hidden, s.width, 4);
  }
  const uint64_t active = router_bytes + expert_bytes / static_cast<uint64_t>(s.experts) *
                                             static_cast<uint64_t>(s.top_k);
  const Result m = time_steps(s.hidden, steps, active, [&](const mx::array& x, int i) {
    return qwen3moe::moe_mlp(x, moe, i % s.copies, config);
  });
  moe.clear();

  const int dense_copies = std::max(1, s.copies * s.experts / (2 * s.top_k));
  WeightMap dense;
  uint64_t dense_bytes = 0;
  for (int c = 0; c < dense_copies; ++c) {
    const std::string p = "model.layers." + std::to_string(c) + ".mlp.";
    dense_bytes = put_packed(dense, p + "gate_proj", {}, s.dense_width, s.hidden, 4);
    dense_bytes += put_packed(dense, p + "up_proj", {}, s.dense_width, s.hidden, 4);
    dense_bytes += put_packed(dense, p + "down_proj", {}, s.hidden, s.dense_width, 4);
  }
  const Result d = time_steps(s.hidden, steps, dense_bytes, [&](const mx::array& x, int i) {
    return arch_detail::gated_mlp(x, dense,
                                  "model.layers." + std::to_string(i % dense_copies) + ".mlp.",
                                  config, &qwen3moe::qlinear);
  });
  std::printf("%-34s %7.1f tok/s %7.1f GB/s (%4.0f%% of read)   weights read %.1f MB/step\n",
              (std::string(s.name) + " MoE").c_str(), m.tokens_per_s, m.gbs,
              100.0 * m.gbs / bandwidth, active / 1e6);
  std::printf("%-34s %7.1f tok/s %7.1f GB/s (%4.0f%% of read)   weights read %.1f MB/step\n",
              (std::string(s.name) + " dense equal").c_str(), d.tokens_per_s, d.gbs,
              100.0 * d.gbs / bandwidth, dense_bytes / 1e6);
  std::fflush(stdout);
}

}  // namespace
}  // namespace quon

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const double bw = bench::read_bandwidth_gbs(size_t{1} << 30);
  std::printf("read bandwidth: %.1f GB/s (all hardware threads)\n", bw);
  const int steps = quick ? 10 : 40;
  quon::run({"Mixtral 8x top-2", 4096, 8, 14336, 2, 28672, 1}, steps, bw);
  quon::run({"Qwen3 MoE 128x top-8", 2048, 128, 768, 8, 6144, 3}, steps, bw);
  std::printf("read bandwidth after: %.1f GB/s\n", bench::read_bandwidth_gbs(size_t{1} << 30));
  return 0;
}
