// Unquantised products of a few rows at model shapes (K 2048 against 8192 and 151936 weight
// rows, bf16 and f32): the time per call and per row at 1, 4, 8, 9, 16 and 64 rows, for the
// product as it runs (weights read in place, panels converted per thread) and as it used to run
// past eight rows (the whole weight matrix converted to a fresh f32 buffer each call, then the
// f32 kernel). Calls of the two alternate in one process; medians and bests of the repetitions, a
// check that both give the same bits, and the cost of 9 rows over 8 per shape.
//
// usage: tensor_dense_rows [--reps=R] [--filter=TEXT]   (QETA_ARRAY_THREADS: threads)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tensor/detail/cpu.h"
#include "tensor/detail/mm_common.h"
#include "tensor/detail/qmm.h"
#include "tensor/tensor.h"

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

array rand_array(Shape shape, uint32_t seed, Dtype dt) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  array a = astype(array(v, shape), dt);
  a.eval();
  return a;
}

struct Stat {
  double best, median;
};

Stat stat(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

// The earlier form: rows of x to f32, and past eight rows every weight row converted into one
// zero-padded f32 matrix allocated for the call.
std::vector<float> before(const array& x, const array& w, int M, int N, int K) {
  const int64_t Kp = detail::round_up8(K);
  std::vector<float> a(static_cast<size_t>(M) * Kp, 0.0f), c(static_cast<size_t>(M) * N);
  for (int m = 0; m < M; ++m) {
    detail::load_f32(detail::byte_ptr(x) + static_cast<int64_t>(m) * K * x.itemsize(), x.dtype(), 1,
                     K, a.data() + m * Kp);
  }
  const char* wp = detail::byte_ptr(w);
  if (M <= 8) {
    detail::gemm_t_direct(c.data(), N, a.data(), Kp, wp, w.dtype(), K, M, N, K);
    return c;
  }
  std::vector<float> b;
  b.assign(static_cast<size_t>(N) * Kp, 0.0f);
  parallel_for(N, 64, [&](size_t n0, size_t n1) {
    for (size_t n = n0; n < n1; ++n) {
      detail::load_f32(wp + static_cast<int64_t>(n) * K * w.itemsize(), w.dtype(), 1, K,
                       b.data() + n * Kp);
    }
  });
  detail::gemm_t_f32(c.data(), N, a.data(), Kp, b.data(), Kp, M, N, static_cast<int>(Kp));
  return c;
}

struct Result {
  Stat before, after;
};

Result run(const array& xall, const array& w, int M, int reps, bool& same) {
  const int N = w.shape(0), K = w.shape(1);
  array x = slice(xall, {0, 0}, {M, K});
  x.eval();
  std::vector<double> tb, ta;
  auto after = [&] {
    auto t0 = Clock::now();
    array y = matmul(x, transpose(w));
    y.eval();
    ta.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    return y;
  };
  std::vector<char> out(static_cast<size_t>(M) * N * w.itemsize());
  auto old = [&] {
    auto t0 = Clock::now();
    std::vector<float> c = before(x, w, M, N, K);
    detail::store_f32(c.data(), w.dtype(), 1, static_cast<int64_t>(M) * N, out.data());
    tb.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  {
    array ya = after();
    old();
    same = ya.nbytes() == out.size() && std::memcmp(ya.raw_data(), out.data(), out.size()) == 0;
    ta.clear();
    tb.clear();
  }
  for (int i = 0; i < reps; ++i) {
    // Alternate which goes first, so neither always follows the other.
    if (i % 2) {
      old();
      after();
    } else {
      after();
      old();
    }
  }
  return {stat(tb), stat(ta)};
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 5;
  std::string filter;
  for (int i = 1; i < argc; ++i) {
    if (!std::strncmp(argv[i], "--reps=", 7)) reps = std::max(1, std::atoi(argv[i] + 7));
    if (!std::strncmp(argv[i], "--filter=", 9)) filter = argv[i] + 9;
  }
  const detail::CpuFeatures& f = detail::cpu_features();
  std::printf("threads %d (cpu: avx2 %d fma %d f16c %d avx512f %d)\n", thread_count(), f.avx2,
              f.fma, f.f16c, f.avx512f);
  struct Case {
    const char* name;
    int N, K;
    Dtype dt;
  };
  const Case cases[] = {{"bf16 proj", 8192, 2048, bfloat16},
                        {"f32 proj", 8192, 2048, float32},
                        {"bf16 head", 151936, 2048, bfloat16},
                        {"f32 head", 151936, 2048, float32}};
  const int rows[] = {1, 4, 8, 9, 16, 64};
  for (const Case& c : cases) {
    if (!filter.empty() && std::string(c.name).find(filter) == std::string::npos) continue;
    array w = rand_array({c.N, c.K}, 1, c.dt);
    array xall = rand_array({64, c.K}, 2, c.dt);
    std::printf("%s  %d x %d\n", c.name, c.N, c.K);
    Stat after8{}, after9{}, before8{}, before9{};
    for (int M : rows) {
      bool same = false;
      const Result r = run(xall, w, M, reps, same);
      std::printf(
          "  rows %2d   before %9.2f ms (best %9.2f) %8.3f ms/row   after %8.2f ms (best %8.2f) "
          "%7.3f ms/row   x%.2f   bits %s\n",
          M, r.before.median, r.before.best, r.before.median / M, r.after.median, r.after.best,
          r.after.median / M, r.before.median / r.after.median, same ? "equal" : "DIFFER");
      std::fflush(stdout);
      if (M == 8) after8 = r.after, before8 = r.before;
      if (M == 9) after9 = r.after, before9 = r.before;
    }
    std::printf("  9 rows / 8 rows (medians, bests): before %.2f, %.2f   after %.2f, %.2f\n",
                before9.median / before8.median, before9.best / before8.best,
                after9.median / after8.median, after9.best / after8.best);
  }
  return 0;
}
