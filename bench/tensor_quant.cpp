// Serving hot paths of the array framework, printed as one table: the machine's read
// bandwidth (measured here, in this run, and again around each decode product), quantised
// matrix-vector products at an 8B model's decode shapes (GB/s of weights read and the share of
// the bandwidth measured around them, exact and with int8 activations), prefill products at
// M = 512 (GFLOP/s) and decode attention at 4k keys. The decode products also run as the seven
// of one decoder layer in a row, as a forward pass runs them.
//
// Every product cycles through 1 GiB of copies of its weights, as in a forward pass that reads
// each matrix once per token. Each figure is given as the best and the median of its
// repetitions: the machine may be shared. A decode product's line ends with the best time of
// a bare parallel read of the same bytes.
//
// usage: tensor_quant [--quick] [--hot] [--filter=TEXT]   (QETA_ARRAY_THREADS sets the threads)
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tensor/fast.h"
#include "tensor/matmul.h"
#include "tensor/quantized.h"
#include "tensor/tensor.h"

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

bool g_quick = false;
bool g_hot = false;  // one copy of the weights: the kernels' compute rate where they fit a cache
std::string g_filter;

struct Times {
  double best = 0, median = 0;  // seconds
};

template <typename F>
Times time_runs(int reps, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    f(i);
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

// Sum of the 32-byte chunks [b, e) with eight independent chains, so the loads stay in flight.
__attribute__((target("avx2"))) unsigned long long sum_chunks(const __m256i* p, size_t b, size_t e) {
  __m256i a[8];
  for (auto& v : a) v = _mm256_setzero_si256();
  size_t i = b;
  for (; i + 8 <= e; i += 8) {
    for (int j = 0; j < 8; ++j) a[j] = _mm256_add_epi64(a[j], _mm256_load_si256(p + i + j));
  }
  for (; i < e; ++i) a[0] = _mm256_add_epi64(a[0], _mm256_load_si256(p + i));
  for (int j = 1; j < 8; ++j) a[0] = _mm256_add_epi64(a[0], a[j]);
  long long v[4];
  std::memcpy(v, &a[0], sizeof v);
  return v[0] + v[1] + v[2] + v[3];
}

// The pool's threads sum a 1 GiB buffer (ordinary pages like the weights'), written once so
// every page is faulted in, in 1 MiB pieces taken from a shared counter (a thread the shared
// machine delays leaves its pieces to the others); the best pass is what a product that
// streams its weights once can reach.
Times read_bandwidth(int passes, double& gbs_best, double& gbs_median) {
  const size_t bytes = size_t(1) << 30, piece = size_t(1) << 20;
  static void* mem = [&] {
    void* m = std::aligned_alloc(4096, bytes);
    std::memset(m, 1, bytes);
    return m;
  }();
  const __m256i* p = static_cast<const __m256i*>(mem);
  const size_t pieces = bytes / piece, per = piece / 32;
  const int T = thread_count();
  std::vector<unsigned long long> sums(T);
  Times t = time_runs(passes, [&](int) {
    std::atomic<size_t> next{0};
    parallel_for(T, 1, [&](size_t c0, size_t) {
      unsigned long long s = 0;
      for (size_t i; (i = next.fetch_add(1)) < pieces;) s += sum_chunks(p, i * per, (i + 1) * per);
      sums[c0] = s;
    });
  });
  unsigned long long acc = 0;
  for (unsigned long long s : sums) acc += s;
  if (acc != static_cast<unsigned long long>(bytes / 8) * 0x0101010101010101ULL) {
    std::printf("(read check failed) ");
  }
  gbs_best = bytes / t.best * 1e-9;
  gbs_median = bytes / t.median * 1e-9;
  return t;
}

// The best read bandwidth of a few passes: taken next to each decode product, so the share
// printed compares the two under the same load of a shared machine.
double nearby_bandwidth() {
  double best = 0, med = 0;
  read_bandwidth(g_quick ? 3 : 6, best, med);
  return best;
}

std::vector<float> randn(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.02f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

array rand_array(Shape shape, uint32_t seed, Dtype dt) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  array a = astype(array(randn(n, seed), shape), dt);
  a.eval();
  return a;
}

// Fresh buffers holding the same bytes as `a` (evaluated), so copies do not share cache lines.
array clone(const array& a) {
  array c = copy(a);
  c.eval();
  return c;
}

struct QWeights {
  std::vector<std::array<array, 3>> copies;
  double bytes = 0;  // one copy: packed words, scales and biases
};

QWeights make_weights(int N, int K, int bits, int G, Dtype sdt, double min_total) {
  auto q = quantize(rand_array({N, K}, 1, sdt), G, bits);
  for (auto& a : q) a.eval();
  QWeights w;
  w.bytes = static_cast<double>(q[0].nbytes() + q[1].nbytes() + q[2].nbytes());
  int copies = std::max(1, static_cast<int>(min_total / w.bytes + 0.999));
  for (int c = 0; c < copies; ++c) {
    if (c == 0) {
      w.copies.push_back({q[0], q[1], q[2]});
    } else {
      w.copies.push_back({clone(q[0]), clone(q[1]), clone(q[2])});
    }
  }
  return w;
}

// A bare read of one copy of a product's weights (packed words, scales and biases) by all the
// pool's threads in one section, 32 KiB pieces taken from a shared counter: what reading the
// weights alone takes, beside the product's time. A small product loses a larger share of the
// bandwidth to building its graph, waking the threads and preparing x.
std::atomic<unsigned long long> g_sink{0};

void bare_read(const std::array<array, 3>& c) {
  constexpr size_t kPiece = (32 << 10) / 32;  // in 32-byte chunks
  size_t pieces[3], total = 0;
  for (int k = 0; k < 3; ++k) total += pieces[k] = (c[k].nbytes() / 32 + kPiece - 1) / kPiece;
  std::atomic<size_t> next{0};
  parallel_for(static_cast<size_t>(thread_count()), 1, [&](size_t, size_t) {
    unsigned long long s = 0;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < total;) {
      int k = 0;
      while (i >= pieces[k]) i -= pieces[k++];
      const size_t n = c[k].nbytes() / 32;
      s += sum_chunks(static_cast<const __m256i*>(c[k].data<void>()), i * kPiece,
                      std::min(n, (i + 1) * kPiece));
    }
    g_sink.fetch_add(s, std::memory_order_relaxed);
  });
}

double g_bw = 0;  // best measured read bandwidth, GB/s

// Total weight bytes each product cycles through, as much as the bandwidth probe reads: the
// guest reports a 32 MiB last-level cache, but 128 MiB of copies still came back partly from
// cache (8-bit products at twice the probe's rate), so the host's caches are larger.
constexpr double kColdBytes = 1024.0 * (1 << 20);

bool selected(const std::string& name) {
  return g_filter.empty() || name.find(g_filter) != std::string::npos;
}

void row(const char* name, int N, int K, int bits, int M, Dtype xdt, bool int8,
         Dtype sdt = bfloat16) {
  char label[160];
  std::snprintf(label, sizeof label, "%s %dx%d q%d M=%d x=%s%s%s", name, N, K, bits, M,
                dtype_name(xdt).c_str(), sdt == bfloat16 ? "" : " s=f32", int8 ? " int8" : "");
  if (!selected(label)) return;
  QWeights w = make_weights(N, K, bits, 64, sdt, M >= 64 || g_hot ? 0 : kColdBytes);
  array x = rand_array({M, K}, 2, xdt);
  bool was = set_qmm_int8_activations(int8);
  size_t nc = w.copies.size();
  auto run = [&](int i) {
    const auto& c = w.copies[static_cast<size_t>(i) % nc];
    array y = quantized_matmul(x, c[0], c[1], c[2], true, 64, bits);
    y.eval();
  };
  for (size_t i = 0; i < nc; ++i) run(static_cast<int>(i));  // warm-up: page in every copy
  int reps = M >= 64 ? (g_quick ? 2 : 4) : (g_quick ? 60 : 300);
  const double bw_before = M >= 64 ? 0 : nearby_bandwidth();
  Times t = time_runs(reps, run);
  const double bw = M >= 64 ? 0 : std::max(bw_before, nearby_bandwidth());
  set_qmm_int8_activations(was);
  const Times bare =
      M >= 64 ? Times{} : time_runs(reps, [&](int i) { bare_read(w.copies[size_t(i) % nc]); });
  if (M >= 64) {
    double fl = 2.0 * M * N * K * 1e-9;
    std::printf("%-46s %9.0f %9.0f us   %7.1f GFLOP/s best %7.1f median\n", label, t.best * 1e6,
                t.median * 1e6, fl / t.best, fl / t.median);
  } else {
    double gb_best = w.bytes / t.best * 1e-9, gb_med = w.bytes / t.median * 1e-9;
    std::printf("%-46s %9.1f %9.1f us   %6.1f GB/s (%5.1f %%) best %6.1f GB/s (%5.1f %%) median"
                "   of %5.1f GB/s read nearby   bare read %5.1f us\n",
                label, t.best * 1e6, t.median * 1e6, gb_best, 100 * gb_best / bw, gb_med,
                100 * gb_med / bw, bw, bare.best * 1e6);
  }
  std::fflush(stdout);
}

// The seven products of one decoder layer at decode (q, k, v, o, gate, up, down, one row of
// x each), run in a forward pass's order over copies of the layer's weights totalling 1 GiB:
// what one token costs in products, as a share of the bandwidth measured around it.
void layer_row(int bits, bool int8) {
  char label[160];
  std::snprintf(label, sizeof label, "layer q,k,v,o,gate,up,down q%d M=1%s", bits,
                int8 ? " int8" : "");
  if (!selected(label)) return;
  struct Mat {
    int N, K;
  };
  const Mat mats[] = {{4096, 4096},  {1024, 4096},  {1024, 4096}, {4096, 4096},
                      {14336, 4096}, {14336, 4096}, {4096, 14336}};
  std::vector<std::array<array, 3>> base;
  double bytes = 0;
  for (const Mat& m : mats) {
    auto q = quantize(rand_array({m.N, m.K}, 1, bfloat16), 64, bits);
    for (auto& a : q) a.eval();
    bytes += static_cast<double>(q[0].nbytes() + q[1].nbytes() + q[2].nbytes());
    base.push_back({q[0], q[1], q[2]});
  }
  const int copies = g_hot ? 1 : std::max(1, static_cast<int>(kColdBytes / bytes + 0.999));
  std::vector<std::vector<std::array<array, 3>>> layers{base};
  for (int c = 1; c < copies; ++c) {
    layers.emplace_back();
    for (const auto& w : base) layers.back().push_back({clone(w[0]), clone(w[1]), clone(w[2])});
  }
  array x = rand_array({1, 4096}, 2, bfloat16), xd = rand_array({1, 14336}, 2, bfloat16);
  bool was = set_qmm_int8_activations(int8);
  auto run = [&](int i) {
    const auto& l = layers[static_cast<size_t>(i) % layers.size()];
    for (size_t j = 0; j < l.size(); ++j) {
      array y = quantized_matmul(mats[j].K == 4096 ? x : xd, l[j][0], l[j][1], l[j][2], true,
                                 64, bits);
      y.eval();
    }
  };
  for (int i = 0; i < copies; ++i) run(i);
  const double bw_before = nearby_bandwidth();
  Times t = time_runs(g_quick ? 20 : 60, run);
  const double bw = std::max(bw_before, nearby_bandwidth());
  set_qmm_int8_activations(was);
  double gb_best = bytes / t.best * 1e-9, gb_med = bytes / t.median * 1e-9;
  std::printf("%-46s %9.1f %9.1f us   %6.1f GB/s (%5.1f %%) best %6.1f GB/s (%5.1f %%) median"
              "   of %5.1f GB/s read nearby\n",
              label, t.best * 1e6, t.median * 1e6, gb_best, 100 * gb_best / bw, gb_med,
              100 * gb_med / bw, bw);
  std::fflush(stdout);
}

void dense_row(int M, int N, int K) {
  char label[160];
  std::snprintf(label, sizeof label, "dense bf16 %dx%d M=%d", N, K, M);
  if (!selected(label)) return;
  array wt = rand_array({N, K}, 3, bfloat16);
  array x = rand_array({M, K}, 4, bfloat16);
  auto run = [&](int) {
    array y = matmul(x, transpose(wt));
    y.eval();
  };
  run(0);
  Times t = time_runs(g_quick ? 2 : 4, run);
  double fl = 2.0 * M * N * K * 1e-9;
  std::printf("%-46s %9.0f %9.0f us   %7.1f GFLOP/s best %7.1f median\n", label, t.best * 1e6,
              t.median * 1e6, fl / t.best, fl / t.median);
}

// One decode step of attention: 32 query heads over 8 kv heads, 4096 cached keys of 128
// features, read from a bf16 cache with spare capacity (a strided view).
void attention_row(int Lk) {
  char label[160];
  std::snprintf(label, sizeof label, "decode attention Lk=%d 32/8 heads D=128", Lk);
  if (!selected(label)) return;
  array kbuf = rand_array({1, 8, Lk + 256, 128}, 5, bfloat16);
  array vbuf = rand_array({1, 8, Lk + 256, 128}, 6, bfloat16);
  array k = slice(kbuf, {0, 0, 0, 0}, {1, 8, Lk, 128});
  array v = slice(vbuf, {0, 0, 0, 0}, {1, 8, Lk, 128});
  array q = rand_array({1, 32, 1, 128}, 7, bfloat16);
  auto run = [&](int) {
    array o = fast::scaled_dot_product_attention(q, k, v, 0.088f, "causal");
    o.eval();
  };
  run(0);
  Times t = time_runs(g_quick ? 50 : 200, run);
  double bytes = 2.0 * 8 * Lk * 128 * 2;
  std::printf("%-46s %9.1f %9.1f us   %6.1f GB/s best (K and V read once)\n", label,
              t.best * 1e6, t.median * 1e6, bytes / t.best * 1e-9);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") g_quick = true;
    if (a == "--hot") g_hot = true;
    if (a.rfind("--filter=", 0) == 0) g_filter = a.substr(9);
  }
  double med = 0;
  Times t = read_bandwidth(g_quick ? 8 : 20, g_bw, med);
  std::printf("threads %d\n", thread_count());
  std::printf("%-46s %9.1f %9.1f us   %6.1f GB/s best %6.1f GB/s median\n",
              "read bandwidth 1 GiB, all threads", t.best * 1e6, t.median * 1e6, g_bw, med);
  std::printf("%-46s %9s %9s\n", "", "best", "median");
  struct Shape2 {
    int N, K;
    const char* name;
  };
  const Shape2 shapes[] = {{4096, 4096, "q/o"}, {1024, 4096, "k/v"}, {14336, 4096, "gate/up"},
                           {4096, 14336, "down"}};
  for (int bits : {4, 8}) {
    for (bool i8 : {false, true}) {
      for (const auto& s : shapes) row(s.name, s.N, s.K, bits, 1, bfloat16, i8);
    }
  }
  for (int bits : {4, 8}) {
    for (bool i8 : {false, true}) layer_row(bits, i8);
  }
  // Activations in f32 take the same kernel as bf16 ones; f32 scales and biases add bytes.
  row("gate/up", 14336, 4096, 4, 1, float32, false);
  row("gate/up", 14336, 4096, 4, 1, float32, false, float32);
  row("gate/up", 14336, 4096, 4, 1, float32, true, float32);
  // Small batches of rows (batched decode, speculative drafts).
  for (int M : {2, 4, 8}) {
    row("gate/up", 14336, 4096, 4, M, bfloat16, false);
    row("gate/up", 14336, 4096, 4, M, bfloat16, true);
  }
  // The other widths at one shape.
  for (int bits : {1, 2, 3, 5, 6}) {
    row("gate/up", 14336, 4096, bits, 1, bfloat16, false);
    row("gate/up", 14336, 4096, bits, 1, bfloat16, true);
  }
  // Prefill.
  row("prefill q/o", 4096, 4096, 4, 512, bfloat16, false);
  row("prefill gate/up", 14336, 4096, 4, 512, bfloat16, false);
  dense_row(512, 4096, 4096);
  attention_row(4096);
  return 0;
}
