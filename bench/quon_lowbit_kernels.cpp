// Low-bit products and the gated-delta kernel against the machine's read bandwidth, measured in
// the same run at one thread and at the pool's thread count. Decode products report weight
// bytes moved per second next to the framework's 2-bit affine product (the same bytes per
// weight as ternary); M = 512 products and the prefill step report GFLOP/s.
//
// usage: quon_lowbit_kernels [--quick]
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "win-tarvo-server/backend/gated_delta.h"
#include "win-tarvo-server/backend/lowbit_kernels.h"

namespace mx = ::tensor;

namespace {

// Set from the arguments before the first measurement, because read_gbs takes its repeat count
// from it.
bool g_quick = false;

// Calls fn runs + 1 times and keeps the shortest timed call, as interference from other work can
// only lengthen one. The untimed first call takes page faults and cold caches out of the figures.
// With runs at zero the result would be 1e30.
double best_of(int runs, const std::function<void()>& fn) {
  fn();  // warm-up
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// b and e count 32-byte vectors, not bytes. The aligned load requires p to be 32-byte aligned,
// which the page-aligned buffer in read_gbs ensures. The loop advances four vectors at a time, so
// a range should be a multiple of four; a piece of 32768 vectors is.
__attribute__((target("avx2"))) long long sum_range(const __m256i* p, size_t b, size_t e) {
  __m256i a[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                  _mm256_setzero_si256()};
  for (size_t i = b; i + 4 <= e; i += 4) {
    for (int j = 0; j < 4; ++j) a[j] = _mm256_add_epi64(a[j], _mm256_load_si256(p + i + j));
  }
  long long v[4];
  std::memcpy(v, &a[0], sizeof v);
  return v[0] + v[1] + v[2] + v[3];
}

// Sums a 512 MiB buffer in 1 MiB pieces claimed from a shared counter by `threads` threads.
double read_gbs(int threads) {
  const size_t bytes = size_t(512) << 20, piece = size_t(1) << 20;
  // Allocated once and kept for the life of the process, so both thread counts read the same
  // memory. Writing every byte gives the pages real backing before timing starts.
  static void* mem = [&] {
    void* m = std::aligned_alloc(4096, bytes);
    std::memset(m, 1, bytes);
    return m;
  }();
  const __m256i* p = static_cast<const __m256i*>(mem);
  // With these sizes there are 512 pieces of 32768 vectors each.
  const size_t pieces = bytes / piece, per = piece / 32;
  mx::detail::set_thread_count(threads);
  std::atomic<long long> sink{0};
  const double t = best_of(g_quick ? 3 : 8, [&] {
    // The counter lives inside the timed function so that each run starts again from piece 0;
    // otherwise every run after the warm-up would find nothing left to claim. Claiming piece by
    // piece lets a fast thread take over work from a slowed one.
    std::atomic<size_t> next{0};
    mx::parallel_for(static_cast<size_t>(threads), 1, [&](size_t, size_t) {
      long long s = 0;
      for (size_t i; (i = next.fetch_add(1)) < pieces;) s += sum_range(p, i * per, (i + 1) * per);
      sink += s;
    });
  });
  mx::detail::set_thread_count(0);
  // Decimal gigabytes: 536870912 bytes in 0.05 s give 10.74 GB/s.
  return bytes / t * 1e-9;
}

// The generator is seeded afresh on each call, so runs are repeatable and a shorter result is a
// prefix of a longer one.
std::vector<uint32_t> random_words(size_t n) {
  std::mt19937 rng(3);
  std::vector<uint32_t> v(n);
  for (uint32_t& u : v) u = rng();
  return v;
}

// Also reseeded per call, so two calls of equal length, such as those for scales and biases,
// return identical values.
std::vector<float> random_floats(size_t n) {
  std::mt19937 rng(4);
  std::normal_distribution<float> nd;
  std::vector<float> v(n);
  for (float& f : v) f = nd(rng) * 0.05f;
  return v;
}

// gbs carries whatever unit names, not only GB/s. Passing 0 for bw1 leaves out the percentages, as
// the GFLOP/s rows do. A rate of 12 against 16 and 48 prints 75% and 25%.
void line(const char* name, double seconds, double gbs, const char* unit, double bw1, double bwp) {
  std::printf("%-52s %9.1f us %8.2f %-7s", name, seconds * 1e6, gbs, unit);
  if (bw1 > 0)
    std::printf("  %5.0f%% of 1-thread read, %5.0f%% of pool read", 100 * gbs / bw1,
                100 * gbs / bwp);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) g_quick = g_quick || std::string(argv[i]) == "--quick";
  // Read before read_gbs changes the thread count, so it holds the pool's own size.
  const int pool = mx::thread_count();
  const double bw1 = read_gbs(1), bwp = read_gbs(pool);
  std::printf("threads %d\n", pool);
  std::printf("%-52s %21.2f GB/s\n", "read bandwidth 512 MiB, 1 thread", bw1);
  std::printf("%-52s %21.2f GB/s\n", "read bandwidth 512 MiB, pool", bwp);
  const int runs = g_quick ? 3 : 10;
  const int G = 64;
  struct Shape2 {
    int N, K;
  };
  // Decode products on one thread too: the figure a shared, busy machine disturbs least.
  for (int threads : {1, pool}) {
    const size_t N = 4096, K = 4096;
    // A 32-bit word holds 16 two-bit or 32 one-bit weights, so this shape needs 1048576 and 524288
    // words.
    const auto tw = random_words(N * K / 16), aw = random_words(N * K / 32);
    // One scale and one bias per group of 64 weights, 262144 of each.
    const auto sc = random_floats(N * K / G), bi = random_floats(N * K / G);
    const auto x = random_floats(K);
    std::vector<float> y(N);
    mx::array xa = mx::array(x.begin(), {1, 4096}, mx::float32);
    mx::array wa = mx::array(tw.begin(), {4096, 4096 / 16}, mx::uint32);
    mx::array sa = mx::array(sc.begin(), {4096, 4096 / G}, mx::float32);
    mx::array ba = mx::array(bi.begin(), {4096, 4096 / G}, mx::float32);
    // Evaluated before any timing so that building the inputs is not charged to the framework's
    // product. The host kernels read the vectors directly.
    mx::eval({xa, wa, sa, ba});
    mx::detail::set_thread_count(threads);
    const double t_t = best_of(runs, [&] {
      quon::ternary_qmm_host(y.data(), x.data(), tw.data(), sc.data(), 1, 4096, 4096, G);
    });
    const double t_a = best_of(runs, [&] {
      mx::array r = mx::quantized_matmul(xa, wa, sa, ba, true, G, 2, "affine");
      // Evaluation belongs inside the timed function, since the product may otherwise only be
      // recorded and not computed.
      r.eval();
    });
    const double t_1 = best_of(runs, [&] {
      quon::affine1_qmm_host(y.data(), x.data(), aw.data(), sc.data(), bi.data(), 1, 4096, 4096, G);
    });
    mx::detail::set_thread_count(0);
    char name[96];
    std::snprintf(name, sizeof name, "[%d thread%s] ternary product M=1 4096x4096", threads,
                  threads == 1 ? "" : "s");
    // Two bits per weight are a quarter byte: 4194304 bytes per product, counting the packed words
    // but not the scales.
    line(name, t_t, N * K / 4.0 / t_t * 1e-9, "GB/s", bw1, bwp);
    std::snprintf(name, sizeof name, "[%d thread%s]   framework 2-bit affine", threads,
                  threads == 1 ? "" : "s");
    line(name, t_a, N * K / 4.0 / t_a * 1e-9, "GB/s", bw1, bwp);
    std::snprintf(name, sizeof name, "[%d thread%s] 1-bit affine product M=1 4096x4096", threads,
                  threads == 1 ? "" : "s");
    // Here scales and biases are counted: 2097152 bytes of packed bits plus two floats per group,
    // another 2097152.
    line(name, t_1, (N * K / 8.0 + 2.0 * N * K / G * 4) / t_1 * 1e-9, "GB/s", bw1, bwp);
  }
  for (Shape2 s : {Shape2{4096, 4096}, Shape2{14336, 4096}}) {
    const size_t N = s.N, K = s.K;
    const auto tw = random_words(N * K / 16);
    const auto aw = random_words(N * K / 32);
    const auto sc = random_floats(N * K / G), bi = random_floats(N * K / G);
    for (int M : {1, 512}) {
      if (M == 512 && N > 4096) continue;  // one prefill shape is enough
      const auto x = random_floats(M * K);
      std::vector<float> y(M * N);
      char name[96];
      // One multiply and one add per weight and row: M = 512 at 4096x4096 gives about 17.2e9
      // operations. The leading 2.0 makes the whole product floating point.
      const double flop = 2.0 * M * N * K;
      // A 512-row product does 512 times the work of a decode product, so two timed runs are
      // enough.
      const double t_t = best_of(M == 1 ? runs : 2, [&] {
        quon::ternary_qmm_host(y.data(), x.data(), tw.data(), sc.data(), M, s.N, s.K, G);
      });
      std::snprintf(name, sizeof name, "ternary product M=%d %dx%d", M, s.N, s.K);
      if (M == 1) {
        line(name, t_t, N * K / 4.0 / t_t * 1e-9, "GB/s", bw1, bwp);
      } else {
        line(name, t_t, flop / t_t * 1e-9, "GFLOP/s", 0, 0);
      }
      // The framework's 2-bit affine product over the same bytes per weight.
      mx::array xa = mx::array(x.begin(), {M, s.K}, mx::float32);
      // The ternary words are reused as 2-bit affine codes, so both products move the same packed
      // weight bytes.
      mx::array wa = mx::array(tw.begin(), {s.N, s.K / 16}, mx::uint32);
      mx::array sa = mx::array(sc.begin(), {s.N, s.K / G}, mx::float32);
      mx::array ba = mx::array(bi.begin(), {s.N, s.K / G}, mx::float32);
      mx::eval({xa, wa, sa, ba});
      const double t_a = best_of(M == 1 ? runs : 2, [&] {
        mx::array r = mx::quantized_matmul(xa, wa, sa, ba, true, G, 2, "affine");
        r.eval();
      });
      std::snprintf(name, sizeof name, "  framework 2-bit affine M=%d %dx%d", M, s.N, s.K);
      if (M == 1) {
        line(name, t_a, N * K / 4.0 / t_a * 1e-9, "GB/s", bw1, bwp);
      } else {
        line(name, t_a, flop / t_a * 1e-9, "GFLOP/s", 0, 0);
      }
      if (M == 1) {
        const double t_1 = best_of(runs, [&] {
          quon::affine1_qmm_host(y.data(), x.data(), aw.data(), sc.data(), bi.data(), 1, s.N, s.K,
                                 G);
        });
        std::snprintf(name, sizeof name, "1-bit affine product M=1 %dx%d", s.N, s.K);
        line(name, t_1, (N * K / 8.0 + 2.0 * N * K / G * 4) / t_1 * 1e-9, "GB/s", bw1, bwp);
      }
    }
    // Needs no input vector, so it stands outside the loop over M and runs for one shape. Each
    // pass writes 67108864 bytes of floats, and the percentages set that write rate against read
    // bandwidth.
    if (s.N == 4096) {
      std::vector<float> out(N * K);
      const double t_td = best_of(
          runs, [&] { quon::ternary_dequant_host(out.data(), tw.data(), sc.data(), s.N, s.K, G); });
      line("ternary dequantisation 4096x4096 (bytes written)", t_td, N * K * 4.0 / t_td * 1e-9,
           "GB/s", bw1, bwp);
      const double t_ad = best_of(runs, [&] {
        quon::affine1_dequant_host(out.data(), aw.data(), sc.data(), bi.data(), s.N, s.K, G);
      });
      line("1-bit dequantisation 4096x4096 (bytes written)", t_ad, N * K * 4.0 / t_ad * 1e-9,
           "GB/s", bw1, bwp);
    }
  }
  // Gated delta: a decode step of 32 heads of 128x128 runs inline (T·Dk·Dv below the fan-out),
  // so its state traffic compares with the one-thread read; a 4096-token prefill runs on the
  // pool and is compute-bound.
  for (int T : {1, 4096}) {
    const int H = 32, D = 128;
    const auto q = random_floats(size_t(T) * H * D), k = random_floats(size_t(T) * H * D);
    const auto v = random_floats(size_t(T) * H * D);
    std::vector<float> g(size_t(T) * H, 0.95f), beta(size_t(T) * H, 0.5f);
    // One 128x128 matrix per head, 2097152 bytes for all 32 heads.
    const auto st = random_floats(size_t(H) * D * D);
    mx::array aq = mx::array(q.begin(), {1, T, H, D}, mx::float32);
    mx::array ak = mx::array(k.begin(), {1, T, H, D}, mx::float32);
    mx::array av = mx::array(v.begin(), {1, T, H, D}, mx::float32);
    mx::array ag = mx::array(g.begin(), {1, T, H}, mx::float32);
    mx::array ab = mx::array(beta.begin(), {1, T, H}, mx::float32);
    mx::array as = mx::array(st.begin(), {1, H, D, D}, mx::float32);
    mx::eval({aq, ak, av, ag, ab, as});
    // A single decode step is short, so it is repeated ten times as often, 100 runs or 30 with
    // --quick, to find an undisturbed one.
    const double t = best_of(T == 1 ? runs * 10 : 2, [&] {
      std::vector<mx::array> o = quon::gated_delta_cpu(aq, ak, av, ag, ab, as, H, H, mx::float32);
      // Evaluates every returned array, so the timing includes the updated state as well as the
      // output.
      mx::eval(o);
    });
    // Decode counts 3 x 2097152 = 6291456 state bytes. Prefill counts 7 operations, one for the
    // decay and two for each of three multiply-adds, about 15.0e9 in total. The floating-point
    // factor has to come first there: T * H * D * D alone is 2147483648, one more than an int can
    // hold.
    if (T == 1) {
      // The state is read and written once, and copied once before.
      line("gated delta decode 32x128x128 (state bytes)", t, 3.0 * H * D * D * 4 / t * 1e-9, "GB/s",
           bw1, bwp);
    } else {
      // Per state entry and step: the decay, and fused multiply-adds for k·S, the write and q·S.
      line("gated delta prefill T=4096 32x128x128", t, 7.0 * T * H * D * D / t * 1e-9, "GFLOP/s", 0,
           0);
    }
  }
  return 0;
}
