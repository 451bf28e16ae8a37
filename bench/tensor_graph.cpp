// Graph overhead of the array framework: build and evaluate a chain of 1,500 small nodes, or
// one node at a time as eager callers do. The "direct" run does the same buffer work without
// the graph, as the reference for the per-node cost ("ns_per_node" counters).
#include <benchmark/benchmark.h>

#include <cstring>

#include "tensor/tensor.h"

namespace {

constexpr int kNodes = 1500;

void BM_ChainOfCopies(benchmark::State& state) {
  tensor::array x = tensor::copy(tensor::zeros({16}));
  x.eval();
  for (auto _ : state) {
    tensor::array y = x;
    for (int i = 0; i < kNodes; ++i) y = tensor::copy(y);
    y.eval();
    benchmark::DoNotOptimize(y.data<float>());
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kNodes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChainOfCopies)->Unit(benchmark::kMicrosecond);

void BM_ChainOfViewsAndCasts(benchmark::State& state) {
  tensor::array x = tensor::reshape(tensor::arange(0.0, 64.0), {8, 8});
  x.eval();
  for (auto _ : state) {
    tensor::array y = x;
    for (int i = 0; i < kNodes / 3; ++i) {
      y = tensor::transpose(y);
      y = tensor::slice(y, {0, 0}, {8, 8}, {1, 1});
      y = tensor::astype(y, i % 2 ? tensor::float32 : tensor::float16);
    }
    y.eval();
    benchmark::DoNotOptimize(y.raw_data());
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (kNodes / 3) * 3,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChainOfViewsAndCasts)->Unit(benchmark::kMicrosecond);

// Eager use, as a decode step issues its ops: one node built and evaluated at a time.
void BM_EagerCopies(benchmark::State& state) {
  tensor::array x = tensor::copy(tensor::zeros({16}));
  x.eval();
  for (auto _ : state) {
    tensor::array y = tensor::copy(x);
    y.eval();
    benchmark::DoNotOptimize(y.data<float>());
  }
}
BENCHMARK(BM_EagerCopies);

// Reference: the allocations and copies alone.
void BM_DirectCopies(benchmark::State& state) {
  for (auto _ : state) {
    auto prev = tensor::Data::allocate(64);
    std::memset(prev->ptr(), 0, 64);
    for (int i = 0; i < kNodes; ++i) {
      auto next = tensor::Data::allocate(64);
      std::memcpy(next->ptr(), prev->ptr(), 64);
      prev = std::move(next);
    }
    benchmark::DoNotOptimize(prev->ptr());
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kNodes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirectCopies)->Unit(benchmark::kMicrosecond);

}  // namespace
