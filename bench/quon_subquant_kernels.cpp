// The int4 and int2 row products (one float scale per weight row) on one thread: the float
// products beside the integer dot products on int8 activations, in GB/s of packed weights and
// scales read per call, next to the machine's read bandwidth measured in the same run (one
// thread, and all hardware threads).
//
// Shapes: K = 4096 inputs, N = 16384 weight rows (int4 32 MiB, int2 16 MiB, beyond the caches),
// M = 1 (a decode step) and M = 4 activation rows.
//
// usage: quon_subquant_kernels [--quick]
#include <cstdio>
#include <cstring>
#include <vector>

#include "bench/bench_common.h"
#include "win-tarvo-server/backend/subquant.h"

namespace {

using bench::Clock;

constexpr int kK = 4096, kN = 16384;

// Best of a few passes of one thread summing a buffer of `bytes`.
double one_thread_read_gbs(size_t bytes) {
  const size_t n = bytes / sizeof(uint64_t);
  std::vector<uint64_t> buf(n);
  for (size_t i = 0; i < n; ++i) buf[i] = i;
  double best = 0;
  uint64_t keep = 0;
  for (int pass = 0; pass < 5; ++pass) {
    const auto t0 = Clock::now();
    uint64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
      a += buf[i];
      b += buf[i + 1];
      c += buf[i + 2];
      d += buf[i + 3];
    }
    keep += a + b + c + d;
    best =
        std::max(best, static_cast<double>(n * sizeof(uint64_t)) / bench::seconds_since(t0) / 1e9);
  }
  if (keep == 42) std::printf(" ");
  return best;
}

using Product = void (*)(float*, const float*, const uint8_t*, const float*, int32_t, int32_t,
                         int32_t);

bench::Spread time_gbs(Product f, const std::vector<float>& x, const std::vector<uint8_t>& w,
                       const std::vector<float>& s, int M, int reps) {
  std::vector<float> y(static_cast<size_t>(M) * kN);
  f(y.data(), x.data(), w.data(), s.data(), M, kK, kN);  // warm-up
  std::vector<double> gbs;
  const double bytes = static_cast<double>(w.size() + s.size() * sizeof(float));
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    f(y.data(), x.data(), w.data(), s.data(), M, kK, kN);
    gbs.push_back(bytes / bench::seconds_since(t0) / 1e9);
  }
  return bench::spread(gbs);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quon;
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int reps = quick ? 3 : 9;
  std::printf("%s\nload %s\n", bench::cpu_summary().c_str(), bench::load_average().c_str());
  std::printf("read bandwidth: one thread %.1f GB/s, all threads %.1f GB/s\n",
              one_thread_read_gbs(size_t{512} << 20), bench::read_bandwidth_gbs(size_t{512} << 20));

  std::vector<float> wf(static_cast<size_t>(kN) * kK), x(size_t{4} * kK);
  for (auto& v : wf) v = static_cast<float>(static_cast<int32_t>(bench::next_word())) / 2.2e9f;
  for (auto& v : x) v = static_cast<float>(static_cast<int32_t>(bench::next_word())) / 2.2e9f;
  std::vector<uint8_t> w4(static_cast<size_t>(kN) * row_bytes_i4(kK));
  std::vector<uint8_t> w2(static_cast<size_t>(kN) * row_bytes_i2(kK));
  std::vector<float> s4(kN), s2(kN);
  pack_int4(wf.data(), w4.data(), s4.data(), kN, kK, 4);
  pack_int2(wf.data(), w2.data(), s2.data(), kN, kK, 2);
  wf = {};

  std::printf("K=%d N=%d: int4 %.1f MiB, int2 %.1f MiB of packed rows; one thread\n", kK, kN,
              w4.size() / 1048576.0, w2.size() / 1048576.0);
  struct Row {
    const char* name;
    Product f;
    const std::vector<uint8_t>* w;
    const std::vector<float>* s;
  };
  const Row rows[] = {{"int4 float", matmul_i4, &w4, &s4},
                      {"int4 idot ", matmul_i4_idot, &w4, &s4},
                      {"int2 float", matmul_i2, &w2, &s2},
                      {"int2 idot ", matmul_i2_idot, &w2, &s2}};
  for (int M : {1, 4}) {
    for (const Row& r : rows) {
      const bench::Spread g = time_gbs(r.f, x, *r.w, *r.s, M, reps);
      std::printf("M=%d %s  %6.2f GB/s  (range %.2f - %.2f)\n", M, r.name, g.mid, g.lo, g.hi);
      std::fflush(stdout);
    }
  }
  return 0;
}
