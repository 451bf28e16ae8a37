// Decode and short-verify attention at an 8B model's shapes (32 query heads, 8 kv heads,
// head size 128) over a strided cache (the in-place append's [B, H, capacity, D] buffer viewed
// at its first Lk positions). GB/s counts the keys and values read once per call; the first
// benchmark measures the machine's read bandwidth in the same run for comparison.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <vector>

#include "tensor/fast.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace {

using namespace tensor;

constexpr int kHq = 32, kHkv = 8, kD = 128;

array randn(Shape shape, uint32_t seed, Dtype dt) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  array a = astype(array(v, shape), dt);
  a.eval();
  return a;
}

// Sum of 8-float chunks [b, e) with four chains so the loads stay in flight.
__attribute__((target("avx2"))) float sum_chunks(const float* buf, size_t b, size_t e) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  size_t i = b;
  for (; i + 4 <= e; i += 4) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(buf + i * 8));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(buf + i * 8 + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(buf + i * 8 + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(buf + i * 8 + 24));
  }
  __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  float out[8];
  _mm256_storeu_ps(out, s);
  return out[0] + out[1] + out[2] + out[3] + out[4] + out[5] + out[6] + out[7];
}

// Read bandwidth over a buffer far larger than the last-level cache, on the pool's threads.
void BM_ReadBandwidth(benchmark::State& state) {
  const size_t chunks = (size_t{1} << 30) / 32;  // 1 GiB of floats in 8-float chunks
  std::vector<float> buf(chunks * 8, 1.0f);
  for (auto _ : state) {
    std::vector<float> part(64, 0.0f);
    parallel_for(chunks, 1 << 14, [&](size_t b, size_t e) {
      float s = sum_chunks(buf.data(), b, e);
      part[(b * 64) / chunks] += s;
    });
    benchmark::DoNotOptimize(part.data());
  }
  state.counters["GB/s"] = benchmark::Counter(static_cast<double>(buf.size()) * 4 * 1e-9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadBandwidth)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Args: keys Lk, query rows Lq, cache dtype (0 bf16, 1 f32).
void BM_Attention(benchmark::State& state) {
  const int Lk = static_cast<int>(state.range(0));
  const int Lq = static_cast<int>(state.range(1));
  const Dtype dt = state.range(2) == 0 ? bfloat16 : float32;
  const int cap = Lk + 256;
  array kbuf = randn({1, kHkv, cap, kD}, 5, dt);
  array vbuf = randn({1, kHkv, cap, kD}, 6, dt);
  array k = slice(kbuf, {0, 0, 0, 0}, {1, kHkv, Lk, kD});
  array v = slice(vbuf, {0, 0, 0, 0}, {1, kHkv, Lk, kD});
  array q = randn({1, kHq, Lq, kD}, 7, dt);
  for (auto _ : state) {
    array o = fast::scaled_dot_product_attention(q, k, v, 0.088f, "causal");
    o.eval();
    benchmark::DoNotOptimize(o.raw_data());
  }
  double bytes = 2.0 * kHkv * Lk * kD * dt.size;
  state.counters["GB/s"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(dt == bfloat16 ? "bf16" : "f32");
}
BENCHMARK(BM_Attention)
    ->ArgsProduct({{512, 4096, 32768}, {1, 8}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Prefill under the causal mask, queries and keys of the same length (the 8B shapes above,
// bf16). "busy" is the share of the section's thread time spent working: the summed chunk
// times over chunks times the longest, 1 when every thread finishes together.
SectionTimes g_section;
void keep_section(const SectionTimes& t) {
  if (t.wall_ns > g_section.wall_ns) g_section = t;
}

void BM_PrefillAttention(benchmark::State& state) {
  const int L = static_cast<int>(state.range(0));
  array q = randn({1, kHq, L, kD}, 7, bfloat16);
  array k = randn({1, kHkv, L, kD}, 5, bfloat16);
  array v = randn({1, kHkv, L, kD}, 6, bfloat16);
  double busy = 0;
  int64_t n = 0;
  SectionObserver prev = set_section_observer(&keep_section);
  for (auto _ : state) {
    g_section = SectionTimes{};
    array o = fast::scaled_dot_product_attention(q, k, v, 0.088f, "causal");
    o.eval();
    benchmark::DoNotOptimize(o.raw_data());
    if (g_section.chunks > 0 && g_section.longest_chunk_ns > 0) {
      busy += static_cast<double>(g_section.chunk_ns_sum) /
              (static_cast<double>(g_section.chunks) * g_section.longest_chunk_ns);
      ++n;
    }
  }
  set_section_observer(prev);
  state.counters["busy"] = n ? busy / n : 0.0;
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * 2 * kHq * kD * (L * (L + 1.0) / 2) * 1e-9,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PrefillAttention)->Arg(512)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
