// The quantised product alone at a continuous batch's row counts: 4-bit rows of the hybrid's
// shapes (group 64, bf16 scales and biases, f32 x and y), M rows of x against each matrix, as
// the batched decode step calls it. Prints the median and best time of each (M, shape), the
// aggregate GFLOP/s and GFLOP/s per thread (2 M N K flops), and the weights' GB/s. The
// weights cycle through copies worth at least 512 MiB, so that every call reads them from memory
// as a forward pass does.
//
// With --cpu the times are the calling thread's CPU time (meaningful with --threads 1, where
// the machine's other work then does not count).
//
// --shape KxN (repeatable) replaces the model's shapes; --int8 times the int8-activation setting;
// --ab times each product with the blocked kernels of many rows and without (set_blocked_prefill),
// call by call in turn; --packed times each product as it runs and on the packed kernel of many
// rows (qmm_t_packed, exact only), call by call in turn.
//
// usage: qmm_rows [--threads 8] [--rows 1,2,4,8,16,32] [--reps 30] [--hot] [--cpu] [--int8]
//                 [--ab] [--packed] [--shape KxN]...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tensor/detail/qmm.h"
#include "tensor/dtype.h"
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  int K, N;
};

struct Mat {
  std::vector<uint32_t> w;
  std::vector<uint16_t> s, b;
};

uint16_t bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}

// The calling thread's CPU time: at one thread, the product's own time on a shared machine.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

std::vector<int> parse_list(const char* s) {
  std::vector<int> v;
  std::stringstream ss(s);
  std::string t;
  while (std::getline(ss, t, ',')) v.push_back(std::atoi(t.c_str()));
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 8, reps = 30;
  bool hot = false, cpu = false, int8 = false, ab = false, packed = false;
  std::vector<Shape> custom;
  std::vector<int> rows{1, 2, 4, 8, 16, 32};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (a == "--rows" && i + 1 < argc) {
      rows = parse_list(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::atoi(argv[++i]);
    } else if (a == "--hot") {
      hot = true;
    } else if (a == "--shape" && i + 1 < argc) {
      int k = 0, n = 0;
      if (std::sscanf(argv[++i], "%dx%d", &k, &n) != 2) return 2;
      custom.push_back({"given", k, n});
    } else if (a == "--cpu") {
      cpu = true;
    } else if (a == "--int8") {
      int8 = true;
    } else if (a == "--ab") {
      ab = true;
    } else if (a == "--packed") {
      packed = true;
    } else {
      std::fprintf(stderr,
                   "usage: qmm_rows [--threads 8] [--rows 1,2,4,8,16,32] [--reps 30] [--hot] "
                   "[--cpu] [--int8] [--ab] [--packed] [--shape KxN]...\n");
      return 2;
    }
  }
  tensor::detail::set_thread_count(threads);
  tensor::set_qmm_int8_activations(int8);
  if (packed && int8) {
    std::fprintf(stderr, "qmm_rows: --packed times the exact products only\n");
    return 2;
  }
  const bool two = ab || packed;
  std::vector<Shape> shapes = {{"2048->6144", 2048, 6144},
                               {"2048->8192", 2048, 8192},
                               {"2048->12352", 2048, 12352},
                               {"6144->2048", 6144, 2048},
                               {"4096->2048", 4096, 2048}};
  if (!custom.empty()) shapes = custom;
  constexpr int G = 64, B = 4;
  std::mt19937 rng(7);
  std::uniform_int_distribution<uint32_t> word;
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  const int maxm = *std::max_element(rows.begin(), rows.end());
  int maxk = 0, maxn = 0;
  for (const Shape& sh : shapes) maxk = std::max(maxk, sh.K), maxn = std::max(maxn, sh.N);
  std::vector<float> x(static_cast<size_t>(maxm) * maxk), y(static_cast<size_t>(maxm) * maxn);
  for (float& v : x) v = uni(rng);
  std::printf("threads %d, reps %d%s%s\n", threads, reps, hot ? ", hot weights" : "",
              int8 ? ", int8 activations" : "");
  std::printf("%-12s %4s %10s %10s %10s %10s %8s\n", "shape", "M", "median_us", "best_us",
              "GFLOP/s", "per_thread", "GB/s");
  for (const Shape& sh : shapes) {
    const int64_t ldw = int64_t(sh.K) * B / 32, ng = sh.K / G;
    const size_t bytes = size_t(sh.N) * (ldw * 4 + ng * 4);
    const int copies = hot ? 1 : static_cast<int>(std::max<size_t>(2, (size_t(512) << 20) / bytes));
    std::vector<Mat> mats(copies);
    for (Mat& m : mats) {
      m.w.resize(size_t(sh.N) * ldw);
      for (uint32_t& v : m.w) v = word(rng);
      m.s.resize(size_t(sh.N) * ng);
      m.b.resize(size_t(sh.N) * ng);
      for (uint16_t& v : m.s) v = bf16(0.01f * uni(rng));
      for (uint16_t& v : m.b) v = bf16(0.01f * uni(rng));
    }
    for (int M : rows) {
      // With --ab the blocked kernels and the row-at-a-time ones alternate call by call, so that
      // both see the same moments of a shared machine.
      const std::vector<bool> modes = two ? std::vector<bool>{true, false} : std::vector<bool>{true};
      std::vector<std::vector<double>> t(modes.size());
      for (int r = 0; r < reps + 3; ++r) {
        for (size_t i = 0; i < modes.size(); ++i) {
          const Mat& m = mats[(r * modes.size() + i) % copies];
          tensor::detail::QmmArgs a{};
          a.y = y.data();
          a.ldy = sh.N;
          a.x = x.data();
          a.ldx = sh.K;
          a.w = m.w.data();
          a.ldw = ldw;
          a.scales = m.s.data();
          a.biases = m.b.data();
          a.sdt = tensor::bfloat16;
          a.lds = ng;
          a.M = M;
          a.N = sh.N;
          a.K = sh.K;
          a.G = G;
          a.bits = B;
          if (ab) tensor::detail::set_blocked_prefill(modes[i]);
          const auto t0 = Clock::now();
          const double c0 = cpu_seconds();
          if (packed && !modes[i]) {
            tensor::detail::qmm_t_packed(&a, 1);
          } else {
            tensor::detail::qmm_t(a);
          }
          const double s =
              cpu ? cpu_seconds() - c0 : std::chrono::duration<double>(Clock::now() - t0).count();
          if (r >= 3) t[i].push_back(s);
        }
      }
      tensor::detail::set_blocked_prefill(true);
      for (size_t i = 0; i < modes.size(); ++i) {
        std::sort(t[i].begin(), t[i].end());
        const double med = t[i][t[i].size() / 2], best = t[i].front();
        const double flops = 2.0 * M * sh.N * sh.K;
        std::printf("%-12s %4d %10.1f %10.1f %10.1f %10.2f %8.1f%s\n", sh.name, M, med * 1e6,
                    best * 1e6, flops / med * 1e-9, flops / med * 1e-9 / threads,
                    double(bytes) / med * 1e-9, ab       ? (modes[i] ? "  blocked" : "  rows")
                    : packed ? (modes[i] ? "  as run" : "  packed")
                             : "");
      }
    }
  }
  return 0;
}
