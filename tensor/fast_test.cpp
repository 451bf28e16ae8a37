// Fused norms, rope and attention against their composed formulas in float64, rounding order,
// the repeated-heads rewrite, strided caches, and row invariance over call shapes and threads.
#include "tensor/fast.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "tensor/detail/norm_rows.h"
#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::values;

array randn(Shape shape, uint32_t seed, Dtype dt = float32, float scale = 1.0f) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return astype(array(v, shape), dt);
}

std::vector<uint32_t> bits_of(array a) {
  std::vector<uint32_t> out;
  for (double d : values(a)) out.push_back(std::bit_cast<uint32_t>(static_cast<float>(d)));
  return out;
}

struct Threads {
  explicit Threads(int t) { detail::set_thread_count(t); }
  ~Threads() { detail::set_thread_count(0); }
};

float bf16(double v) { return static_cast<float>(bfloat16_t(static_cast<float>(v))); }

// One bf16 unit in the last place of v.
double bf16_ulp(double v) { return std::ldexp(1.0, std::ilogb(v == 0 ? 1e-30 : v) - 7); }

TEST(Norms, RoundToOutputBeforeTheWeight) {
  const int R = 6, D = 37;
  array x = randn({R, D}, 1, bfloat16);
  array w = randn({D}, 2, bfloat16);
  array b = randn({D}, 3, bfloat16);
  auto xv = values(x), wv = values(w), bv = values(b);
  auto rms = values(fast::rms_norm(x, w, 1e-5f));
  auto ln = values(fast::layer_norm(x, w, b, 1e-5f));
  int differs_from_single_rounding = 0;
  for (int r = 0; r < R; ++r) {
    double ss = 0, mean = 0, var = 0;
    for (int d = 0; d < D; ++d) {
      ss += xv[r * D + d] * xv[r * D + d];
      mean += xv[r * D + d];
    }
    mean /= D;
    for (int d = 0; d < D; ++d) var += (xv[r * D + d] - mean) * (xv[r * D + d] - mean);
    double ir = 1 / std::sqrt(ss / D + 1e-5), il = 1 / std::sqrt(var / D + 1e-5);
    for (int d = 0; d < D; ++d) {
      int i = r * D + d;
      double want = bf16(bf16(xv[i] * ir) * wv[d]);
      EXPECT_LE(std::fabs(rms[i] - want), bf16_ulp(want)) << i;
      if (bf16(xv[i] * ir * wv[d]) != want) ++differs_from_single_rounding;
      double lwant = bf16(bf16(bf16((xv[i] - mean) * il) * wv[d]) + bv[d]);
      EXPECT_LE(std::fabs(ln[i] - lwant), 2 * bf16_ulp(lwant)) << i;
    }
  }
  EXPECT_GT(differs_from_single_rounding, 0);  // the order is observable
  // float32 without weight: plain formula.
  array xf = randn({3, 100}, 4);
  auto yf = values(fast::rms_norm(xf, std::nullopt, 1e-6f));
  auto xfv = values(xf);
  for (int r = 0; r < 3; ++r) {
    double ss = 0;
    for (int d = 0; d < 100; ++d) ss += xfv[r * 100 + d] * xfv[r * 100 + d];
    double ir = 1 / std::sqrt(ss / 100 + 1e-6);
    for (int d = 0; d < 100; ++d) EXPECT_NEAR(yf[r * 100 + d], xfv[r * 100 + d] * ir, 1e-5);
  }
}

TEST(Norms, RowsAreInvariant) {
  const int R = 512, D = 96;
  array x = randn({R, D}, 5, bfloat16);
  array w = randn({D}, 6, bfloat16);
  auto full = bits_of(fast::rms_norm(x, w, 1e-5f));
  auto lfull = bits_of(fast::layer_norm(x, w, std::nullopt, 1e-5f));
  for (int t : {1, 4, 15}) {
    Threads th(t);
    for (int M : {1, 7, 64, 512}) {
      int s0 = M == R ? 0 : (M * 29) % (R - M);
      array xs = slice(x, {s0, 0}, {s0 + M, D});
      auto got = bits_of(fast::rms_norm(xs, w, 1e-5f));
      auto lgot = bits_of(fast::layer_norm(xs, w, std::nullopt, 1e-5f));
      for (int i = 0; i < M * D; ++i) {
        ASSERT_EQ(got[i], full[s0 * D + i]);
        ASSERT_EQ(lgot[i], lfull[s0 * D + i]);
      }
    }
  }
}

// Rope in float64 following the composed formula.
std::vector<double> ref_rope(const std::vector<double>& x, int B, int L, int D, int dims, bool trad,
                             double base, const std::vector<double>* freqs, double scale,
                             const std::vector<int>& offs) {
  std::vector<double> y = x;
  int half = dims / 2;
  for (int b = 0; b < B; ++b)
    for (int t = 0; t < L; ++t) {
      double p = (offs.size() == 1 ? offs[0] : offs[b]) + t;
      p *= scale;
      for (int i = 0; i < half; ++i) {
        double inv = freqs ? 1.0 / (*freqs)[i] : std::pow(base, -2.0 * i / dims);
        double c = std::cos(p * inv), s = std::sin(p * inv);
        int a = trad ? 2 * i : i, bb = trad ? 2 * i + 1 : i + half;
        size_t row = (static_cast<size_t>(b) * L + t) * D;
        double x1 = x[row + a], x2 = x[row + bb];
        y[row + a] = x1 * c - x2 * s;
        y[row + bb] = x1 * s + x2 * c;
      }
    }
  return y;
}

TEST(Rope, MatchesFormula) {
  const int B = 2, L = 5, D = 16;
  array x = randn({B, L, D}, 7);
  auto xv = values(x);
  std::vector<double> fr{1.0, 2.5, 7.0, 30.0, 100.0, 400.0};
  array freqs = astype(array(std::vector<float>(fr.begin(), fr.end()), {6}), float32);
  for (bool trad : {false, true}) {
    for (int dims : {16, 12}) {
      for (bool use_freqs : {false, true}) {
        if (use_freqs && dims != 12) continue;
        for (int variant = 0; variant < 3; ++variant) {
          SCOPED_TRACE(::testing::Message() << "trad " << trad << " dims " << dims << " freqs "
                                            << use_freqs << " variant " << variant);
          std::vector<int> offs = variant == 0   ? std::vector<int>{0}
                                  : variant == 1 ? std::vector<int>{37}
                                                 : std::vector<int>{3, 90};
          std::optional<float> base = use_freqs ? std::nullopt : std::optional<float>(10000.0f);
          std::optional<array> f = use_freqs ? std::optional<array>(freqs) : std::nullopt;
          array y = variant == 2 ? fast::rope(x, dims, trad, base, 0.5f, array(offs.data(), {2}), f)
                                 : fast::rope(x, dims, trad, base, 0.5f, offs[0], f);
          auto want =
              ref_rope(xv, B, L, D, dims, trad, 10000.0, use_freqs ? &fr : nullptr, 0.5, offs);
          auto got = values(y);
          for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 2e-5) << i;
        }
      }
    }
  }
  // bf16 in and out: within rounding of the f32 result.
  array xb = astype(x, bfloat16);
  auto gb = values(fast::rope(xb, 16, false, 10000.0f, 1.0f, 11));
  auto wb = ref_rope(values(xb), B, L, D, 16, false, 10000.0, nullptr, 1.0, {11});
  for (size_t i = 0; i < gb.size(); ++i)
    ASSERT_LE(std::fabs(gb[i] - wb[i]), 1.01 * bf16_ulp(wb[i]));
  EXPECT_THROW(fast::rope(x, 15, false, 10000.0f, 1.0f, 0), std::invalid_argument);
  EXPECT_THROW(fast::rope(x, 16, false, 10000.0f, 1.0f, 0, freqs), std::invalid_argument);
}

// Attention in float64: softmax(scale q k^T + mask) v with grouped heads.
std::vector<double> ref_attention(array q, array k, array v, double scale, int mode,
                                  std::optional<array> mask) {
  int B = q.shape(0), Hq = q.shape(1), Lq = q.shape(2), D = q.shape(3);
  int Hkv = k.shape(1), Lk = k.shape(2), Dv = v.shape(3);
  auto qv = values(q), kv = values(k), vv = values(v);
  std::vector<double> mv;
  if (mask) mv = values(astype(broadcast_to(*mask, {B, Hq, Lq, Lk}), float64));
  bool is_bool = mask && mask->dtype() == bool_;
  std::vector<double> out(static_cast<size_t>(B) * Hq * Lq * Dv, 0.0);
  for (int b = 0; b < B; ++b)
    for (int h = 0; h < Hq; ++h) {
      int kh = h / (Hq / Hkv);
      for (int i = 0; i < Lq; ++i) {
        std::vector<double> s(Lk, -INFINITY);
        double mx = -INFINITY;
        for (int j = 0; j < Lk; ++j) {
          if (mode == 1 && j > i + Lk - Lq) continue;
          double d = 0;
          for (int e = 0; e < D; ++e) {
            d += qv[((b * Hq + h) * Lq + i) * D + e] * kv[((b * Hkv + kh) * Lk + j) * D + e];
          }
          d *= scale;
          if (mask) {
            double m = mv[((static_cast<size_t>(b) * Hq + h) * Lq + i) * Lk + j];
            if (is_bool) {
              if (m == 0) continue;
            } else {
              d += m;
            }
          }
          s[j] = d;
          mx = std::max(mx, d);
        }
        if (mx == -INFINITY) continue;
        double l = 0;
        for (int j = 0; j < Lk; ++j) l += std::exp(s[j] - mx);
        for (int j = 0; j < Lk; ++j) {
          double p = std::exp(s[j] - mx) / l;
          for (int e = 0; e < Dv; ++e) {
            out[((b * Hq + h) * Lq + i) * Dv + e] += p * vv[((b * Hkv + kh) * Lk + j) * Dv + e];
          }
        }
      }
    }
  return out;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
}

TEST(Attention, MatchesFormulaOverMasksAndHeads) {
  const int B = 2, Hq = 8, Hkv = 2, D = 20;
  for (int Lq : {1, 3, 40}) {
    for (int Lk : {Lq, 200, 600}) {  // 600: several key blocks, the last one partial
      SCOPED_TRACE(::testing::Message() << "Lq " << Lq << " Lk " << Lk);
      array q = randn({B, Hq, Lq, D}, 10), k = randn({B, Hkv, Lk, D}, 11),
            v = randn({B, Hkv, Lk, 24}, 12);
      float sc = 1.0f / std::sqrt(float(D));
      expect_close(values(fast::scaled_dot_product_attention(q, k, v, sc)),
                   ref_attention(q, k, v, sc, 0, std::nullopt), 2e-5);
      expect_close(values(fast::scaled_dot_product_attention(q, k, v, sc, "causal")),
                   ref_attention(q, k, v, sc, 1, std::nullopt), 2e-5);
      // Boolean mask [Lq, Lk] broadcast; keep key 0 visible so no row is empty.
      std::vector<bool> bm(static_cast<size_t>(Lq) * Lk);
      for (size_t i = 0; i < bm.size(); ++i) bm[i] = (i * 7919) % 3 != 0 || i % Lk == 0;
      array mb(bm.begin(), Shape{Lq, Lk}, bool_);
      expect_close(values(fast::scaled_dot_product_attention(q, k, v, sc, "array", mb)),
                   ref_attention(q, k, v, sc, 2, mb), 2e-5);
      array ma = randn({B, 1, Lq, Lk}, 13);
      expect_close(values(fast::scaled_dot_product_attention(q, k, v, sc, "array", ma)),
                   ref_attention(q, k, v, sc, 2, ma), 2e-5);
      expect_close(values(fast::scaled_dot_product_attention(q, k, v, sc, "additive", ma)),
                   ref_attention(q, k, v, sc, 2, ma), 2e-5);
    }
  }
}

TEST(Attention, AdditiveModeWantsAFloatingMask) {
  array q = zeros({1, 1, 2, 4}), k = zeros({1, 1, 3, 4}), v = zeros({1, 1, 3, 4});
  EXPECT_THROW(fast::scaled_dot_product_attention(q, k, v, 1.0f, "additive"),
               std::invalid_argument);
  EXPECT_THROW(fast::scaled_dot_product_attention(q, k, v, 1.0f, "additive",
                                                  array({true, false, true}, {1, 3}, bool_)),
               std::invalid_argument);
}

TEST(Attention, StridedCacheRepeatAndBf16) {
  const int B = 1, Hq = 4, Hkv = 2, D = 16, Lk = 150, cap = 256;
  // The cache: [B, H, cap, D] buffers of which the first Lk positions are used.
  array kbuf = randn({B, Hkv, cap, D}, 20), vbuf = randn({B, Hkv, cap, D}, 21);
  array k = slice(kbuf, {0, 0, 0, 0}, {B, Hkv, Lk, D});
  array v = slice(vbuf, {0, 0, 0, 0}, {B, Hkv, Lk, D});
  array q = randn({B, Hq, 2, D}, 22);
  auto ref = ref_attention(q, contiguous(k), contiguous(v), 0.25, 1, std::nullopt);
  auto got = bits_of(fast::scaled_dot_product_attention(q, k, v, 0.25f, "causal"));
  std::vector<double> gd;
  for (uint32_t b : got) gd.push_back(std::bit_cast<float>(b));
  expect_close(gd, ref, 2e-5);
  // Keys laid out [B, L, H, D] and viewed as [B, H, L, D].
  array kt = swapaxes(contiguous(swapaxes(k, 1, 2)), 1, 2);
  EXPECT_EQ(bits_of(fast::scaled_dot_product_attention(q, kt, v, 0.25f, "causal")), got);
  // Attention over repeated heads reads the unrepeated ones: same bits as grouped heads.
  array kr = repeat(k, 2, 1), vr = repeat(v, 2, 1);
  array grouped = fast::scaled_dot_product_attention(q, kr, vr, 0.25f, "causal");
  EXPECT_EQ(grouped.inputs()[1].id(), k.id());  // the repeat is never evaluated
  EXPECT_EQ(grouped.inputs()[2].id(), v.id());
  EXPECT_EQ(bits_of(fast::scaled_dot_product_attention(q, kr, vr, 0.25f, "causal")),
            bits_of(fast::scaled_dot_product_attention(q, contiguous(kr), contiguous(vr), 0.25f,
                                                       "causal")));
  // bf16 inputs: the f32 result rounded once.
  array qb = astype(q, bfloat16), kb = astype(k, bfloat16), vb = astype(v, bfloat16);
  auto rb = ref_attention(qb, kb, vb, 0.25, 1, std::nullopt);
  auto gb = values(fast::scaled_dot_product_attention(qb, kb, vb, 0.25f, "causal"));
  for (size_t i = 0; i < gb.size(); ++i)
    ASSERT_LE(std::fabs(gb[i] - rb[i]), 1.01 * bf16_ulp(rb[i]) + 1e-6);
  // A query that sees no key gives zeros, not NaN.
  array qlong = randn({1, 2, 5, D}, 23);
  array k3 = slice(k, {0, 0, 0, 0}, {1, 2, 3, D}), v3 = slice(v, {0, 0, 0, 0}, {1, 2, 3, D});
  auto z = values(fast::scaled_dot_product_attention(qlong, k3, v3, 0.25f, "causal"));
  for (int e = 0; e < D; ++e) EXPECT_EQ(z[e], 0.0);
  for (double d : z) EXPECT_FALSE(std::isnan(d));
  // No keys at all.
  array k0 = zeros({1, 2, 0, D}), v0 = zeros({1, 2, 0, D});
  for (double d : values(fast::scaled_dot_product_attention(qlong, k0, v0, 0.25f)))
    EXPECT_EQ(d, 0.0);
  EXPECT_THROW(fast::metal_kernel("k", {"a"}, {"b"}, "src"), std::runtime_error);
}

// Query row i of a causal prefill equals the same query decoded alone over keys [0, i].
TEST(Attention, RowsAreInvariant) {
  const int Hq = 4, Hkv = 1, D = 32, L = 512;
  array q = randn({1, Hq, L, D}, 30), k = randn({1, Hkv, L, D}, 31), v = randn({1, Hkv, L, D}, 32);
  std::vector<uint32_t> full;
  {
    Threads th(15);
    full = bits_of(fast::scaled_dot_product_attention(q, k, v, 0.2f, "causal"));
  }
  for (int t : {1, 4, 15}) {
    Threads th(t);
    for (int M : {1, 7, 64, 512}) {
      int s0 = M == L ? 0 : (M * 41) % (L - M);
      array qs = slice(q, {0, 0, s0, 0}, {1, Hq, s0 + M, D});
      array ks = slice(k, {0, 0, 0, 0}, {1, Hkv, s0 + M, D});
      array vs = slice(v, {0, 0, 0, 0}, {1, Hkv, s0 + M, D});
      auto got = bits_of(fast::scaled_dot_product_attention(qs, ks, vs, 0.2f, "causal"));
      for (int h = 0; h < Hq; ++h)
        for (int i = 0; i < M; ++i)
          for (int e = 0; e < D; ++e) {
            ASSERT_EQ(got[(h * M + i) * D + e], full[(h * L + s0 + i) * D + e])
                << "threads " << t << " M " << M << " head " << h << " row " << i;
          }
    }
  }
}

// Ulp of v in a dtype with `mant` explicit mantissa bits.
double ulp_of(double v, int mant) { return std::ldexp(1.0, std::ilogb(v == 0 ? 1e-30 : v) - mant); }

// Query row r of attention has the same bits in calls of 1, 7, 64 and 512 query rows and with
// 1, 4 and 15 threads, over the cases serving meets: queries at the end of a longer cache
// (causal aligned to the end of the keys), grouped heads, keys read in place from a strided
// cache, both mask kinds, half-precision caches, and enough key blocks per head that the
// split-key partials are merged both in the task that finishes a head and in a second pass.
// The full call also equals the formula (half precision: within one rounding).
TEST(Attention, RowsAreInvariantOverHeadsMasksAndCaches) {
  enum Mask { kNone, kCausal, kBool, kAdditive };
  struct Case {
    const char* name;
    int B, Hq, Hkv, D, Dv, Lk;
    Dtype dt;
    Mask mask;
    bool keys_lhd;  // keys stored [B, L, H, D] and viewed as [B, H, L, D]
  };
  const Case cases[] = {
      {"causal f32, keys in [B, L, H, D]", 2, 8, 2, 20, 28, 600, float32, kCausal, true},
      {"boolean mask bf16, 16 query heads per kv head", 1, 16, 1, 16, 16, 600, bfloat16, kBool,
       false},
      {"additive mask f16", 1, 4, 2, 16, 24, 700, float16, kAdditive, true},
      {"no mask bf16", 1, 4, 4, 24, 16, 520, bfloat16, kNone, false},
  };
  const int L = 512;  // query rows of the full call: the last L positions
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int cap = c.Lk + 40;
    array kbuf = c.keys_lhd ? swapaxes(randn({c.B, cap, c.Hkv, c.D}, 40, c.dt), 1, 2)
                            : randn({c.B, c.Hkv, cap, c.D}, 40, c.dt);
    array vbuf = randn({c.B, c.Hkv, cap, c.Dv}, 41, c.dt);
    array q = randn({c.B, c.Hq, L, c.D}, 42, c.dt);
    std::optional<array> mask;
    if (c.mask == kBool) {
      std::vector<bool> bm(static_cast<size_t>(c.Hq) * L * c.Lk);
      for (size_t i = 0; i < bm.size(); ++i) bm[i] = (i * 2654435761u) % 5 != 0;
      mask = array(bm.begin(), Shape{1, c.Hq, L, c.Lk}, bool_);
    } else if (c.mask == kAdditive) {
      mask = randn({c.B, 1, L, c.Lk}, 43, float32, 2.0f);
    }
    const char* mode = c.mask == kCausal ? "causal" : mask ? "array" : "";
    float sc = 1.0f / std::sqrt(float(c.D));
    auto call = [&](int s0, int M) {
      int Lk = c.mask == kCausal ? c.Lk - L + s0 + M : c.Lk;
      array k = slice(kbuf, {0, 0, 0, 0}, {c.B, c.Hkv, Lk, c.D});
      array v = slice(vbuf, {0, 0, 0, 0}, {c.B, c.Hkv, Lk, c.Dv});
      array qs = slice(q, {0, 0, s0, 0}, {c.B, c.Hq, s0 + M, c.D});
      std::optional<array> ms;
      if (mask) ms = slice(*mask, {0, 0, s0, 0}, {mask->shape(0), mask->shape(1), s0 + M, Lk});
      return fast::scaled_dot_product_attention(qs, k, v, sc, mode, ms);
    };
    std::vector<uint32_t> full;
    {
      Threads th(15);
      full = bits_of(call(0, L));
    }
    // A short call against the formula (half precision: within one rounding of it).
    {
      const int s0 = 300, M = 7;
      int Lk = c.mask == kCausal ? c.Lk - L + s0 + M : c.Lk;
      array k = contiguous(slice(kbuf, {0, 0, 0, 0}, {c.B, c.Hkv, Lk, c.D}));
      array v = contiguous(slice(vbuf, {0, 0, 0, 0}, {c.B, c.Hkv, Lk, c.Dv}));
      array qs = slice(q, {0, 0, s0, 0}, {c.B, c.Hq, s0 + M, c.D});
      std::optional<array> ms;
      if (mask) ms = slice(*mask, {0, 0, s0, 0}, {mask->shape(0), mask->shape(1), s0 + M, Lk});
      auto want = ref_attention(qs, k, v, sc, c.mask == kCausal ? 1 : 2, ms);
      auto got = values(call(s0, M));
      int mant = c.dt == bfloat16 ? 7 : c.dt == float16 ? 10 : 0;
      for (size_t i = 0; i < got.size(); ++i) {
        double tol = mant ? 1.01 * ulp_of(want[i], mant) + 1e-6 : 2e-5;
        ASSERT_LE(std::fabs(got[i] - want[i]), tol) << "at " << i;
      }
    }
    for (int t : {1, 4, 15}) {
      Threads th(t);
      for (int M : {1, 7, 64, 512}) {
        if (t == 15 && M == L) continue;  // the full call itself
        int s0 = M == L ? 0 : (M * 41) % (L - M);
        auto got = bits_of(call(s0, M));
        for (int b = 0; b < c.B; ++b)
          for (int h = 0; h < c.Hq; ++h)
            for (int i = 0; i < M; ++i)
              for (int e = 0; e < c.Dv; ++e) {
                size_t gi = ((static_cast<size_t>(b) * c.Hq + h) * M + i) * c.Dv + e;
                size_t fi = ((static_cast<size_t>(b) * c.Hq + h) * L + s0 + i) * c.Dv + e;
                ASSERT_EQ(got[gi], full[fi]) << "threads " << t << " rows " << M << " batch " << b
                                             << " head " << h << " row " << s0 + i;
              }
      }
    }
  }
}

}  // namespace
}  // namespace tensor

namespace tensor {
namespace {

// The fused residual sum and norm give the bits of add followed by rms_norm: for each float
// dtype, with and without a weight (of another dtype too), over rows of several lengths, for
// strided operands and for a pair it does not fuse (broadcast), where the two ops run.
TEST(AddRmsNorm, HasTheBitsOfAddThenRmsNorm) {
  std::mt19937 rng(86);
  auto rnd = [&](Shape shape, Dtype dt, float scale) {
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::normal_distribution<float> nd(0.0f, scale);
    std::vector<float> v(n);
    for (float& f : v) f = nd(rng);
    return astype(array(v, shape), dt);
  };
  for (Dtype dt : {float32, bfloat16, float16}) {
    for (Shape shape : {Shape{1, 2048}, Shape{5, 100}, Shape{2, 3, 37}}) {
      const int D = shape.back();
      array a = rnd(shape, dt, 4.0f), b = rnd(shape, dt, 1.0f);
      for (int wk = 0; wk < 3; ++wk) {
        std::optional<array> w;
        if (wk == 1) w = rnd({D}, dt, 1.0f);
        if (wk == 2) w = rnd({D}, float32, 1.0f);
        auto [sum, y] = fast::add_rms_norm(a, b, w, 1e-5f);
        array want_sum = add(a, b);
        testing::expect_same_bits(sum, want_sum);
        testing::expect_same_bits(y, fast::rms_norm(want_sum, w, 1e-5f));
      }
    }
    array at = transpose(rnd({64, 9}, dt, 2.0f)), bt = transpose(rnd({64, 9}, dt, 2.0f));
    auto [st, yt] = fast::add_rms_norm(at, bt, std::nullopt, 1e-6f);
    testing::expect_same_bits(st, add(at, bt));
    testing::expect_same_bits(yt, fast::rms_norm(add(at, bt), std::nullopt, 1e-6f));
    array rows = rnd({4, 32}, dt, 1.0f), one = rnd({32}, dt, 1.0f);
    auto [sb, yb] = fast::add_rms_norm(rows, one, std::nullopt, 1e-6f);
    testing::expect_same_bits(sb, add(rows, one));
    testing::expect_same_bits(yb, fast::rms_norm(add(rows, one), std::nullopt, 1e-6f));
  }
}

}  // namespace
}  // namespace tensor

namespace tensor {
namespace {

// The norms' row step eight elements at a time gives the bits of the one-element reference for
// every output dtype: rows of odd and whole-chunk lengths, with and without a weight and an
// offset, over ordinary values (with a mean and scale) and over raw bit patterns (NaNs,
// infinities, subnormals, exact rounding ties, with mean 0 and scale 1 so that they reach the
// roundings unchanged).
TEST(NormRows, VectorStepHasTheBitsOfTheScalarStep) {
  std::mt19937 rng(1234);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  std::uniform_int_distribution<uint32_t> any;
  const std::vector<uint32_t> special = {
      0x7fc00000u, 0xffc00001u, 0x7f800001u, 0x7f800000u, 0xff800000u, 0x00000001u,
      0x80000001u, 0x00400000u, 0x3f808000u, 0x3f818000u, 0x3f807fffu, 0x7f7fffffu,
      0xff7fffffu, 0x477ff000u, 0x477fe000u, 0x38800000u, 0x33800000u, 0x00000000u,
      0x80000000u, 0x3f801000u, 0x3f803000u, 0x3f800fffu, 0x387fe000u, 0x33000001u};
  int cases = 0;
  for (Dtype dt : {float32, bfloat16, float16}) {
    for (int D : {1, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 127, 128, 129, 255, 2049}) {
      for (int kind = 0; kind < 2; ++kind) {
        std::vector<float> x(D), w(D), b(D);
        for (int d = 0; d < D; ++d) {
          if (kind == 0) {
            x[d] = nd(rng);
          } else {
            const uint32_t u = d % 3 == 0 ? special[(d / 3) % special.size()] : any(rng);
            x[d] = std::bit_cast<float>(u);
          }
          w[d] = d % 5 == 0 ? std::bit_cast<float>(special[d % special.size()]) : nd(rng);
          b[d] = nd(rng);
        }
        const float mean = kind == 0 ? 0.37f : 0.0f;
        const float inv = kind == 0 ? 0.61f : 1.0f;
        for (int wb = 0; wb < 4; ++wb) {
          const float* wp = wb & 1 ? w.data() : nullptr;
          const float* bp = wb & 2 ? b.data() : nullptr;
          std::vector<float> want = x, got = x;
          detail::normalize_row_scalar(want.data(), D, mean, inv, wp, bp, dt);
          detail::normalize_row_vec(got.data(), D, mean, inv, wp, bp, dt);
          for (int d = 0; d < D; ++d) {
            ASSERT_EQ(std::bit_cast<uint32_t>(got[d]), std::bit_cast<uint32_t>(want[d]))
                << "dtype size " << dt.size << " D " << D << " kind " << kind << " wb " << wb
                << " at " << d << " x bits " << std::hex << std::bit_cast<uint32_t>(x[d]);
          }
          ++cases;
        }
      }
    }
  }
  EXPECT_EQ(cases, 3 * 16 * 2 * 4);
}

// A decode step's head norms (many short rows, one chunk) and a prompt's rows (many chunks)
// give each row the bits it gets alone.
TEST(NormRows, RowsKeepTheirBitsOverCallShapesAndThreads) {
  for (Dtype dt : {float32, bfloat16, float16}) {
    for (Shape shape : {Shape{16, 128}, Shape{1, 2048}, Shape{300, 67}, Shape{33, 2048}}) {
      const int R = shape[0], D = shape[1];
      array x = randn(shape, 77, dt, 2.0f);
      array w = randn({D}, 78, dt);
      std::vector<uint32_t> whole;
      {
        Threads t(8);
        whole = bits_of(fast::rms_norm(x, w, 1e-6f));
      }
      Threads t(1);
      for (int r : {0, R / 2, R - 1}) {
        std::vector<uint32_t> one = bits_of(fast::rms_norm(slice(x, {r, 0}, {r + 1, D}), w, 1e-6f));
        for (int d = 0; d < D; ++d) ASSERT_EQ(one[d], whole[r * D + d]) << r << " " << d;
      }
    }
  }
}

}  // namespace
}  // namespace tensor
