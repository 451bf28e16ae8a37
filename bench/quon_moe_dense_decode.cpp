// Decode of a Qwen 3 mixture-of-experts checkpoint next to its dense equal (the same attention,
// head and embedding, a dense MLP as wide as the routed experts together), both loaded in one
// process: rounds of single-token forwards alternate between the two, and each reports tokens/s
// per round, medians and ranges, and the ratio; then the per-op profile of a decode step of each.
// The checkpoints come from arch/testdata/make_moe_checkpoint.py (--synthetic and
// --synthetic-dense with the same shape arguments).
//
// usage: quon_moe_dense_decode MOE_DIR DENSE_DIR [--rounds N] [--steps N] [--context N]
//        (defaults: 5 rounds of 32 steps after a 64-token prompt; QETA_ARRAY_THREADS sets the
//        threads)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/op_profile.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

using bench::Clock;
using bench::seconds_since;

namespace {

struct Model {
  std::string label;
  quon::ModelConfig config;
  quon::WeightMap weights;
  std::function<mx::array(const mx::array&, const quon::WeightMap&, const quon::ModelConfig&)>
      forward;
  std::function<void(int)> reset;
  uint32_t seed = 1;

  mx::array tokens(int n) {
    std::vector<int32_t> ids(static_cast<size_t>(n));
    for (int32_t& id : ids) {
      seed = seed * 1664525u + 1013904223u;
      id = static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(config.vocab_size));
    }
    return mx::array(ids, {n}, mx::int32);
  }
  void step(int n) { mx::array(forward(tokens(n), weights, config)).eval(); }
  // Starts a sequence of `context` tokens.
  void start(int context) {
    reset(config.num_hidden_layers);
    step(context);
  }
  // Tokens/s over `steps` single-token forwards.
  double decode(int steps) {
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < steps; ++i) step(1);
    return steps / seconds_since(t0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: quon_moe_dense_decode MOE_DIR DENSE_DIR [--rounds N] [--steps N] "
                 "[--context N]\n");
    return 2;
  }
  int rounds = 5, steps = 32, context = 64;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--steps") == 0) steps = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--context") == 0) context = std::max(1, std::atoi(argv[i + 1]));
  }
  Model moe{"moe", quon::load_config(argv[1]), quon::load_weights(argv[1]),
            &quon::qwen3moe::forward, &quon::qwen3moe::reset_cache};
  Model dense{"dense", quon::load_config(argv[2]), quon::load_weights(argv[2]),
              &quon::qwen3dense::forward, &quon::qwen3dense::reset_cache};
  quon::preload_weights(moe.weights);
  quon::preload_weights(dense.weights);
  std::printf("cpu: %s; %d threads\n", bench::cpu_summary().c_str(), tensor::thread_count());
  std::printf("moe: %d layers, hidden %d, %d experts of width %d, top %d; dense width %d\n",
              moe.config.num_hidden_layers, moe.config.hidden_size, moe.config.num_experts,
              moe.config.moe_intermediate_size, moe.config.num_experts_per_tok,
              dense.config.intermediate_size);
  std::printf("load before: %s\n", bench::load_average().c_str());
  Model* models[] = {&moe, &dense};
  for (Model* m : models) {
    m->start(context);
    m->decode(4);  // warm-up: first touches of the mapped weights
  }
  std::vector<double> rate[2], ratio;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      models[i]->start(context);
      rate[i].push_back(models[i]->decode(steps));
    }
    ratio.push_back(rate[0].back() / rate[1].back());
    std::printf("round %d: moe %.1f tok/s, dense %.1f tok/s\n", r + 1, rate[0].back(),
                rate[1].back());
  }
  for (int i = 0; i < 2; ++i) {
    const bench::Spread s = bench::spread(rate[i]);
    std::printf("%-6s %7.1f tok/s [%.1f-%.1f]\n", models[i]->label.c_str(), s.mid, s.lo, s.hi);
  }
  const bench::Spread q = bench::spread(ratio);
  std::printf("moe / dense per round: %.2f [%.2f-%.2f]\n", q.mid, q.lo, q.hi);
  std::printf("load after: %s\n\n", bench::load_average().c_str());
  for (Model* m : models) {
    m->start(context);
    bench::OpProfile prof;
    prof.install();
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < steps; ++i) m->step(1);
    prof.add_forward_wall(static_cast<int64_t>(seconds_since(t0) * 1e9));
    prof.uninstall();
    prof.print(stdout, m->label + ", one decode step at context " + std::to_string(context), steps);
  }
  return 0;
}
