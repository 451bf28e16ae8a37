// One sampling step over a 152064-entry vocabulary (penalties, bias, temperature and nucleus or
// top-k), next to the same truncation done by a full sort of the vocabulary.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "win-tarvo-server/sample/sampler.h"

namespace {

// Shared by the logits, the history ids and the reference arrays, so an id taken from one is a
// valid index into the others.
constexpr int kVocab = 152064;

// Built once, on the first call, from a fixed seed; every benchmark in the process then works on
// the same values.
const quon::mx::array& logits() {
  static const quon::mx::array a = [] {
    std::vector<float> v(kVocab);
    std::mt19937 gen(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (float& x : v) x = normal(gen);
    return quon::mx::array(v, {kVocab}, quon::mx::float32);
  }();
  return a;
}

// The modulo keeps each id inside [0, kVocab). Ids may repeat, and the fixed seed makes the
// history the same in every run.
std::vector<int32_t> history() {
  std::vector<int32_t> h(256);
  std::mt19937 gen(9);
  for (int32_t& id : h) id = static_cast<int32_t>(gen() % kVocab);
  return h;
}

void BM_StepTopPWithPenalties(benchmark::State& state) {
  quon::seed_sampling(1);
  const std::vector<int32_t> h = history();
  const std::map<int32_t, float> bias = {{17, -2.0f}, {4242, 1.0f}};
  for (auto _ : state) {
    quon::mx::array x = quon::apply_rep_penalty(logits(), h, 1.1f);
    x = quon::apply_penalties_and_bias(x, h, 0.2f, 0.1f, bias);
    x.eval();
    benchmark::DoNotOptimize(quon::sample_token(x, 40, 0.7f, 0.9f, 0.0f));
  }
}
BENCHMARK(BM_StepTopPWithPenalties)->Unit(benchmark::kMicrosecond);

void BM_StepTopK(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quon::sample_token(logits(), 40, 0.7f, 1.0f, 0.0f));
}
BENCHMARK(BM_StepTopK)->Unit(benchmark::kMicrosecond);

void BM_StepGreedy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quon::sample_token(logits(), 1, 0.0f, 1.0f, 0.0f));
}
BENCHMARK(BM_StepGreedy)->Unit(benchmark::kMicrosecond);

void BM_Logprobs20(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quon::compute_logprobs(logits(), 3, 20));
}
BENCHMARK(BM_Logprobs20)->Unit(benchmark::kMicrosecond);

// Reference: the nucleus cut found by softmax and a full arg-sort of the vocabulary.
void BM_ReferenceFullSortNucleus(benchmark::State& state) {
  quon::mx::array a = logits();
  const float* x = a.data<float>();
  std::vector<int32_t> order(kVocab);
  std::vector<float> p(kVocab);
  for (auto _ : state) {
    // Subtracting the maximum keeps every exponent at or below zero, so exp cannot overflow and
    // the largest weight is exactly 1.
    float m = *std::max_element(x, x + kVocab);
    double z = 0;
    // The weights stay unnormalised; z holds their sum, and the cut below compares against 0.9 * z
    // instead of dividing every entry.
    for (int i = 0; i < kVocab; ++i) z += p[i] = std::exp((x[i] - m) / 0.7f);
    // The order is refilled in each iteration, otherwise later iterations would sort an already
    // sorted array.
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int32_t l, int32_t r) { return p[l] > p[r]; });
    // Holds the mass ahead of the next token, so the token that crosses the threshold is still
    // kept. With shares 0.5, 0.3, 0.15 and 0.05 the mass runs 0, 0.5, 0.8, 0.95 and three tokens
    // stay.
    double before = 0;
    int kept = 0;
    while (kept < kVocab && before < 0.9 * z) before += p[order[kept++]];
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_ReferenceFullSortNucleus)->Unit(benchmark::kMicrosecond);

}  // namespace
