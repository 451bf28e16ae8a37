// Serving hot paths of the array framework: the machine's read bandwidth, quantised
// matrix-vector products at decode shapes (GB/s of weights read, and the share of the
// measured bandwidth), prefill products at M = 512 (GFLOP/s) and decode attention at 4k keys.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <cstring>
#include <random>
#include <vector>

#include "tensor/fast.h"
#include "tensor/matmul.h"
#include "tensor/quantized.h"
#include "tensor/tensor.h"

namespace {

using namespace tensor;

std::atomic<double> g_read_gbps{0.0};

array randn(Shape shape, uint32_t seed, Dtype dt) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.02f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  array a = astype(array(v, shape), dt);
  a.eval();
  return a;
}

// Sum of the 8-float chunks [b, e): four independent chains keep the loads in flight.
__attribute__((target("avx2"))) float sum_chunks(const float* buf, size_t b, size_t e) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = b;
  for (; i + 4 <= e; i += 4) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(buf + i * 8));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(buf + i * 8 + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(buf + i * 8 + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(buf + i * 8 + 24));
  }
  for (; i < e; ++i) a0 = _mm256_add_ps(a0, _mm256_loadu_ps(buf + i * 8));
  __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  float f[8];
  _mm256_storeu_ps(f, s);
  return f[0] + f[1] + f[2] + f[3] + f[4] + f[5] + f[6] + f[7];
}

// Sums a 1 GiB buffer with every pool thread: what a product that streams its weights once
// can reach at best.
void BM_ReadBandwidth(benchmark::State& state) {
  const size_t n = (size_t(1) << 30) / sizeof(float);
  std::vector<float> buf(n, 1.0f);
  std::vector<double> sums(256);
  for (auto _ : state) {
    parallel_for(n / 8, 4096,
                 [&](size_t b, size_t e) { sums[b % 256] = sum_chunks(buf.data(), b, e); });
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * sizeof(float));
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(n * sizeof(float)) * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// Quantised x . W^T with W [N, K] at `bits`, bf16 scales/biases and activations.
void BM_QuantMatvec(benchmark::State& state) {
  const int N = static_cast<int>(state.range(0)), K = static_cast<int>(state.range(1));
  const int bits = static_cast<int>(state.range(2)), M = static_cast<int>(state.range(3));
  auto q = quantize(randn({N, K}, 1, bfloat16), 64, bits);
  for (auto& a : q) a.eval();
  array x = randn({M, K}, 2, bfloat16);
  for (auto _ : state) {
    array y = quantized_matmul(x, q[0], q[1], q[2], true, 64, bits);
    y.eval();
    benchmark::DoNotOptimize(y.raw_data());
  }
  double bytes = static_cast<double>(q[0].nbytes() + q[1].nbytes() + q[2].nbytes());
  state.counters["GB/s"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  if (M > 1) {
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * M * N * K * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  }
}
// Decode: one row; 8B-model projections (4096x4096 attention, 14336x4096 MLP).
BENCHMARK(BM_QuantMatvec)
    ->ArgNames({"N", "K", "bits", "M"})
    ->Args({4096, 4096, 4, 1})
    ->Args({14336, 4096, 4, 1})
    ->Args({4096, 14336, 4, 1})
    ->Args({4096, 4096, 8, 1})
    ->Args({14336, 4096, 8, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
// Prefill: 512 rows.
BENCHMARK(BM_QuantMatvec)
    ->ArgNames({"N", "K", "bits", "M"})
    ->Args({4096, 4096, 4, 512})
    ->Args({14336, 4096, 4, 512})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same decode products with int8 activations.
void BM_QuantMatvecInt8(benchmark::State& state) {
  bool was = set_qmm_int8_activations(true);
  BM_QuantMatvec(state);
  set_qmm_int8_activations(was);
}
BENCHMARK(BM_QuantMatvecInt8)
    ->ArgNames({"N", "K", "bits", "M"})
    ->Args({4096, 4096, 4, 1})
    ->Args({14336, 4096, 4, 1})
    ->Args({14336, 4096, 8, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

void BM_DenseMatmul(benchmark::State& state) {
  const int M = static_cast<int>(state.range(0)), N = static_cast<int>(state.range(1));
  const int K = static_cast<int>(state.range(2));
  array w = randn({N, K}, 3, bfloat16);
  array x = randn({M, K}, 4, bfloat16);
  for (auto _ : state) {
    array y = matmul(x, transpose(w));
    y.eval();
    benchmark::DoNotOptimize(y.raw_data());
  }
  state.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * M * N * K * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(w.nbytes()) * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DenseMatmul)
    ->ArgNames({"M", "N", "K"})
    ->Args({1, 4096, 4096})
    ->Args({512, 4096, 4096})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One decode step of attention: 32 query heads over 8 kv heads, 4096 cached keys of 128
// features, read from a bf16 cache with spare capacity (a strided view).
void BM_DecodeAttention(benchmark::State& state) {
  const int Lk = static_cast<int>(state.range(0));
  array kbuf = randn({1, 8, Lk + 256, 128}, 5, bfloat16);
  array vbuf = randn({1, 8, Lk + 256, 128}, 6, bfloat16);
  array k = slice(kbuf, {0, 0, 0, 0}, {1, 8, Lk, 128});
  array v = slice(vbuf, {0, 0, 0, 0}, {1, 8, Lk, 128});
  array q = randn({1, 32, 1, 128}, 7, bfloat16);
  for (auto _ : state) {
    array o = fast::scaled_dot_product_attention(q, k, v, 0.088f, "causal");
    o.eval();
    benchmark::DoNotOptimize(o.raw_data());
  }
  state.counters["GB/s"] = benchmark::Counter(2.0 * 8 * Lk * 128 * 2 * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeAttention)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
