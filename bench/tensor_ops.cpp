// Sampler-sized row ops over a [152064] float32 row (softmax, argsort, topk(40), argmax,
// categorical) and elementwise throughput over 16M elements (bytes counters give GB/s).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace {

// Round trip of an empty parallel_for with one chunk per thread, after the caller has worked
// alone for `gap` microseconds (0: back to back), as between the kernels of a decode step.
// The mean is spoilt by the rare section in which the machine deschedules a worker, so the
// median and the 90th/99th percentiles are reported as well.
void BM_Dispatch(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto gap = std::chrono::microseconds(state.range(0));
  const size_t n = static_cast<size_t>(tensor::thread_count());
  std::atomic<int> ran{0};
  std::vector<double> us;
  for (auto _ : state) {
    const auto until = clock::now() + gap;
    while (clock::now() < until) {
    }
    const auto t0 = clock::now();
    tensor::parallel_for(n, 1, [&](size_t b, size_t e) {
      ran.fetch_add(static_cast<int>(e - b), std::memory_order_relaxed);
    });
    const double s = std::chrono::duration<double>(clock::now() - t0).count();
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))]; };
  state.counters["threads"] = static_cast<double>(n);
  state.counters["p50_us"] = pct(0.5);
  state.counters["p90_us"] = pct(0.9);
  state.counters["p99_us"] = pct(0.99);
  benchmark::DoNotOptimize(ran.load());
}
BENCHMARK(BM_Dispatch)
    ->Arg(0)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Arg(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

constexpr int kVocab = 152064;
constexpr int kBig = 16 * 1024 * 1024;

tensor::array logits_row() {
  tensor::array x =
      tensor::random::normal({kVocab}, tensor::float32, 0.0f, 4.0f, tensor::random::key(1));
  x.eval();
  return x;
}

template <typename F>
void run_row(benchmark::State& state, F f) {
  tensor::array x = logits_row();
  for (auto _ : state) {
    tensor::array y = f(x);
    y.eval();
    benchmark::DoNotOptimize(y.raw_data());
  }
}

void BM_Softmax(benchmark::State& s) {
  run_row(s, [](const tensor::array& x) { return tensor::softmax(x, -1); });
}
void BM_Argsort(benchmark::State& s) {
  run_row(s, [](const tensor::array& x) { return tensor::argsort(x, -1); });
}
void BM_Topk40(benchmark::State& s) {
  run_row(s, [](const tensor::array& x) { return tensor::topk(x, 40, -1); });
}
void BM_Argmax(benchmark::State& s) {
  run_row(s, [](const tensor::array& x) { return tensor::argmax(x, -1); });
}
void BM_Categorical(benchmark::State& s) {
  tensor::array k = tensor::random::key(3);
  run_row(s, [&](const tensor::array& x) { return tensor::random::categorical(x, -1, k); });
}
void BM_Logsumexp(benchmark::State& s) {
  run_row(s, [](const tensor::array& x) { return tensor::logsumexp(x, -1); });
}
void BM_Cumsum(benchmark::State& s) {
  run_row(s, [](const tensor::array& x) { return tensor::cumsum(x, -1); });
}
BENCHMARK(BM_Softmax)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Cumsum)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Argsort)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Topk40)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Argmax)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Categorical)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Logsumexp)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Read bandwidth of the machine, measured here so that the elementwise lines below can be
// read against it: every pool thread sums its share of a 512 MiB buffer (prefaulted, 16x the
// last-level cache) with four AVX2 accumulators. bytes_per_second is the mean over passes,
// best_GBps the best pass; the elementwise lines give the rate of their median iteration and
// its share of the best read pass as pct_of_read_bw (bytes counted: inputs read plus output).
double g_read_bw = 0;  // bytes per second, best pass

void BM_ReadBandwidth(benchmark::State& state) {
  const size_t n = (size_t{512} << 20) / sizeof(float);
  std::vector<float> buf(n, 1.0f);  // written once: every page is mapped
  std::atomic<uint32_t> sink{0};
  double best = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tensor::parallel_for(n / 32, 256, [&](size_t b, size_t e) {
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      const float* p = buf.data();
      for (size_t i = b * 32; i < e * 32; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
        a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
      }
      alignas(32) float t[8];
      _mm256_store_ps(t, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
      sink.fetch_add(static_cast<uint32_t>(t[0]), std::memory_order_relaxed);
    });
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    best = std::max(best, static_cast<double>(n * sizeof(float)) / s);
  }
  g_read_bw = std::max(g_read_bw, best);
  benchmark::DoNotOptimize(sink.load());
  state.SetBytesProcessed(static_cast<int64_t>(n * sizeof(float)) * state.iterations());
  state.counters["best_GBps"] = best / 1e9;
  state.counters["threads"] = tensor::thread_count();
}
BENCHMARK(BM_ReadBandwidth)->Iterations(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Elementwise: bytes read plus bytes written per iteration.
template <typename F>
void run_big(benchmark::State& state, tensor::Dtype dt, int inputs, F f, bool out = true) {
  tensor::array a = tensor::astype(tensor::random::uniform({kBig}, tensor::random::key(5)), dt);
  tensor::array b = tensor::astype(tensor::random::uniform({kBig}, tensor::random::key(6)), dt);
  tensor::eval(a, b);
  std::vector<double> secs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    tensor::array y = f(a, b);
    y.eval();
    benchmark::DoNotOptimize(y.raw_data());
    secs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(secs.begin(), secs.end());
  const double median = secs[secs.size() / 2];
  const double bytes = static_cast<double>(kBig) * tensor::size_of(dt) * (inputs + (out ? 1 : 0));
  state.SetBytesProcessed(static_cast<int64_t>(bytes * static_cast<double>(state.iterations())));
  state.counters["median_GBps"] = bytes / median / 1e9;
  if (g_read_bw > 0) state.counters["pct_of_read_bw"] = 100.0 * bytes / median / g_read_bw;
}

void BM_AddF32(benchmark::State& s) {
  run_big(s, tensor::float32, 2, [](auto& a, auto& b) { return a + b; });
}
void BM_MulScalarF32(benchmark::State& s) {
  run_big(s, tensor::float32, 1, [](auto& a, auto&) { return a * 0.5f; });
}
void BM_ExpF32(benchmark::State& s) {
  run_big(s, tensor::float32, 1, [](auto& a, auto&) { return tensor::exp(a); });
}
void BM_SigmoidF32(benchmark::State& s) {
  run_big(s, tensor::float32, 1, [](auto& a, auto&) { return tensor::sigmoid(a); });
}
void BM_AddBF16(benchmark::State& s) {
  run_big(s, tensor::bfloat16, 2, [](auto& a, auto& b) { return a + b; });
}
// Broadcast and strided inputs: a [4096, 4096] matrix plus a row, plus its transpose.
void BM_AddRowBroadcastF32(benchmark::State& s) {
  run_big(s, tensor::float32, 1, [](auto& a, auto& b) {
    return tensor::reshape(a, {4096, 4096}) + tensor::slice(b, {0}, {4096});
  });
}
void BM_AddTransposedF32(benchmark::State& s) {
  run_big(s, tensor::float32, 2, [](auto& a, auto& b) {
    return tensor::reshape(a, {4096, 4096}) + tensor::transpose(tensor::reshape(b, {4096, 4096}));
  });
}
void BM_SumF32(benchmark::State& s) {
  run_big(
      s, tensor::float32, 1,
      [](auto& a, auto&) { return tensor::sum(tensor::reshape(a, {4096, 4096}), -1); }, false);
}
BENCHMARK(BM_AddF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MulScalarF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExpF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SigmoidF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddBF16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddRowBroadcastF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AddTransposedF32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SumF32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
