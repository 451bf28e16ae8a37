// The hybrid family's full-attention sublayer against a plain double-precision computation of
// the same layer, decoding in pieces against one prefill, partial rotation, the output gate and
// the failures with what they leave in the cache.
#include "win-tarvo-server/arch/qwen35/full_attn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quon::qwen35 {
namespace {

// The layer builds its own weight names below this prefix, so calls pass kLp while the maps here
// are keyed by kAttn plus the weight's name.
const std::string kLp = "language_model.model.layers.3";
const std::string kAttn = kLp + ".self_attn.";

// Arrays are lazy, so the data may only be read after eval, and it is made contiguous first so
// that the flat read runs in row-major order. Widening to double is exact, which keeps the bitwise
// comparisons below meaningful.
std::vector<double> host(mx::array a) {
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  return std::vector<double>(a.data<float>(), a.data<float>() + a.size());
}

// A size mismatch is recorded as a test failure but does not stop the loop, which then covers only
// the common length.
double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0.0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// One layer geometry. heads must be a multiple of kv_heads, because the reference shares each
// key/value head among heads / kv_heads query heads. factor is the share of head_dim that gets
// rotated.
struct Shape {
  const char* name;
  int heads, kv_heads, head_dim, hidden;
  float factor;
};

ModelConfig config_for(const Shape& s) {
  ModelConfig c;
  c.num_attention_heads = s.heads;
  c.num_key_value_heads = s.kv_heads;
  c.head_dim = s.head_dim;
  c.rope_theta = 1000.0f;
  c.partial_rotary_factor = s.factor;
  c.rms_norm_eps = 0.05f;  // large enough to show in the outputs
  return c;
}

// Random f32 weights of one layer; the norms sit around 1.
WeightMap make_weights(const Shape& s, uint64_t seed) {
  // Each weight draws from its own subkey, so the six are independent of each other and the same
  // seed gives the same layer again.
  mx::array keys = mx::random::split(mx::random::key(seed), 6);
  auto draw = [&](int i, mx::Shape shape, float loc, float scale) {
    return mx::random::normal(shape, loc, scale, mx::take(keys, mx::array(i), 0));
  };
  const int hd = s.heads * s.head_dim, kvd = s.kv_heads * s.head_dim;
  WeightMap w;
  // Twice as many rows as the other projections need: each head's block holds head_dim query rows
  // followed by head_dim gate rows.
  w.emplace(kAttn + "q_proj.weight", draw(0, {2 * hd, s.hidden}, 0.0f, 0.3f));
  w.emplace(kAttn + "k_proj.weight", draw(1, {kvd, s.hidden}, 0.0f, 0.3f));
  w.emplace(kAttn + "v_proj.weight", draw(2, {kvd, s.hidden}, 0.0f, 0.3f));
  w.emplace(kAttn + "q_norm.weight", draw(3, {s.head_dim}, 1.0f, 0.2f));
  w.emplace(kAttn + "k_norm.weight", draw(4, {s.head_dim}, 1.0f, 0.2f));
  w.emplace(kAttn + "o_proj.weight", draw(5, {s.hidden, hd}, 0.0f, 0.3f));
  return w;
}

mx::array tokens(int n, int hidden, uint64_t seed) {
  return mx::random::normal({n, hidden}, 0.0f, 1.0f, mx::random::key(seed));
}

// The same layer in plain loops and doubles, keeping its own key/value history.
struct Reference {
  Shape s;
  std::vector<double> wq, wk, wv, qn, kn, wo;
  std::vector<std::vector<double>> keys, values;  // [kv head][pos * Dh + e]
  // Overwritten by each run, unlike keys and values, which keep growing.
  std::vector<double> attn;                       // last call's output before the gate: [T, H * Dh]

  Reference(const Shape& shape, const WeightMap& w)
      : s(shape),
        wq(host(w.at(kAttn + "q_proj.weight"))),
        wk(host(w.at(kAttn + "k_proj.weight"))),
        wv(host(w.at(kAttn + "v_proj.weight"))),
        qn(host(w.at(kAttn + "q_norm.weight"))),
        kn(host(w.at(kAttn + "k_norm.weight"))),
        wo(host(w.at(kAttn + "o_proj.weight"))),
        keys(shape.kv_heads),
        values(shape.kv_heads) {}

  // Weights are row-major [out, in], the order in which host flattens them.
  static std::vector<double> matvec(const std::vector<double>& w, const double* x, int out,
                                    int in) {
    std::vector<double> y(out, 0.0);
    for (int o = 0; o < out; ++o)
      for (int i = 0; i < in; ++i) y[o] += w[o * in + i] * x[i];
    return y;
  }

  // Root-mean-square norm with a weight per feature. eps is added to the mean square inside the
  // root, so an all-zero vector gets a finite factor instead of a division by zero.
  void norm(double* v, const std::vector<double>& w, double eps) const {
    double ss = 0.0;
    for (int e = 0; e < s.head_dim; ++e) ss += v[e] * v[e];
    const double r = 1.0 / std::sqrt(ss / s.head_dim + eps);
    for (int e = 0; e < s.head_dim; ++e) v[e] *= r * w[e];
  }

  // Pairs feature i with feature i + half, not with its neighbour. With dims = 4 the pairs are (0,
  // 2) and (1, 3), turning by pos and by pos * base^-0.5. Features from dims onwards stay as they
  // are.
  void rotate(double* v, int pos, int dims, double base) const {
    const int half = dims / 2;
    for (int i = 0; i < half; ++i) {
      const double a = pos * std::pow(base, -2.0 * i / dims);
      // Both old values are taken before either is written, since each result needs the two of
      // them.
      const double x1 = v[i], x2 = v[i + half];
      v[i] = x1 * std::cos(a) - x2 * std::sin(a);
      v[i + half] = x1 * std::sin(a) + x2 * std::cos(a);
    }
  }

  // x [T, hidden] at positions offset.. ; returns [T, hidden].
  std::vector<double> run(const std::vector<double>& x, int offset, const ModelConfig& c) {
    // Each call appends T positions to the history, so offset must equal the positions already
    // held, and running one piece twice would corrupt every later comparison.
    const int T = static_cast<int>(x.size()) / s.hidden, D = s.head_dim, H = s.heads;
    const int KVH = s.kv_heads, dims = rotary_dims(D, s.factor);
    const double eps = c.rms_norm_eps, base = c.rope_theta;
    std::vector<double> q(T * H * D), g(T * H * D);
    for (int t = 0; t < T; ++t) {
      const double* xt = &x[t * s.hidden];
      std::vector<double> qg = matvec(wq, xt, 2 * H * D, s.hidden);
      std::vector<double> k = matvec(wk, xt, KVH * D, s.hidden);
      std::vector<double> v = matvec(wv, xt, KVH * D, s.hidden);
      for (int h = 0; h < H; ++h) {
        double* qh = &q[(t * H + h) * D];
        for (int e = 0; e < D; ++e) {
          // Head h starts at h * 2 * D. With D = 8, head 1 has its query in 16..23 and its gate in
          // 24..31.
          qh[e] = qg[h * 2 * D + e];
          g[(t * H + h) * D + e] = qg[h * 2 * D + D + e];
        }
        // The norm has to come before the rotation: its weights differ per feature, and the
        // rotation mixes features. The gate gets neither.
        norm(qh, qn, eps);
        rotate(qh, offset + t, dims, base);
      }
      for (int h = 0; h < KVH; ++h) {
        norm(&k[h * D], kn, eps);
        rotate(&k[h * D], offset + t, dims, base);
        // Keys are stored already normed and rotated for their own position, so later calls use
        // them unchanged. Values are stored just as projected.
        keys[h].insert(keys[h].end(), k.begin() + h * D, k.begin() + (h + 1) * D);
        values[h].insert(values[h].end(), v.begin() + h * D, v.begin() + (h + 1) * D);
      }
    }
    const double scale = 1.0 / std::sqrt(static_cast<double>(D));
    attn.assign(T * H * D, 0.0);
    std::vector<double> gated(T * H * D);
    for (int t = 0; t < T; ++t) {
      for (int h = 0; h < H; ++h) {
        // Neighbouring query heads share a key/value head: with H = 4 and KVH = 2, heads 0 and 1
        // read 0, heads 2 and 3 read 1.
        const int kvh = h / (H / KVH);
        // This bound is the causal mask. The history already holds the whole piece: at offset 4
        // with T = 2 it has 6 positions, yet the first token may see only 5.
        const int seen = offset + t + 1;
        const double* qh = &q[(t * H + h) * D];
        std::vector<double> p(seen);
        double top = -1e300, sum = 0.0;
        for (int j = 0; j < seen; ++j) {
          double dot = 0.0;
          for (int e = 0; e < D; ++e) dot += qh[e] * keys[kvh][j * D + e];
          p[j] = dot * scale;
          top = std::max(top, p[j]);
        }
        // Subtracting the largest score makes the biggest term exp(0) = 1, so the exponentials
        // cannot overflow and the sum is at least 1.
        for (int j = 0; j < seen; ++j) sum += (p[j] = std::exp(p[j] - top));
        for (int e = 0; e < D; ++e) {
          double o = 0.0;
          for (int j = 0; j < seen; ++j) o += p[j] / sum * values[kvh][j * D + e];
          const int at = (t * H + h) * D + e;
          attn[at] = o;
          // The sigmoid gate scales each feature separately, before the output projection mixes
          // the heads.
          gated[at] = o / (1.0 + std::exp(-g[at]));
        }
      }
    }
    std::vector<double> y;
    for (int t = 0; t < T; ++t) {
      std::vector<double> yt = matvec(wo, &gated[t * H * D], s.hidden, H * D);
      y.insert(y.end(), yt.begin(), yt.end());
    }
    return y;
  }

  // The history as [1, KVH, S, Dh], flattened.
  std::vector<double> flat(const std::vector<std::vector<double>>& hist) const {
    std::vector<double> f;
    for (const auto& h : hist) f.insert(f.end(), h.begin(), h.end());
    return f;
  }
};

const std::vector<Shape> kShapes = {
    {"one_kv_head_per_query_head_full_rotation", 2, 2, 8, 12, 1.0f},
    {"four_query_heads_per_kv_head_quarter_rotation", 4, 1, 16, 24, 0.25f},
    {"two_kv_heads_of_four_query_heads_half_rotation", 4, 2, 8, 16, 0.5f},
};

TEST(FullAttn, MatchesDoublePrecisionLoopsAcrossPrefillDecodeAndContinuedPrefill) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(s.name);
    const ModelConfig c = config_for(s);
    const WeightMap w = make_weights(s, 11);
    Reference ref(s, w);
    const mx::array x = tokens(6, s.hidden, 12);
    LayerCache cache;
    int offset = 0;
    std::vector<mx::array> pieces;
    // The offsets come out as 0, 3 and 4: a prefill, a single-token decode and a longer piece on a
    // filled cache.
    for (int n : {3, 1, 2}) {
      const mx::array xs = mx::slice(x, {offset, 0}, {offset + n, s.hidden});
      mx::array out = full_attn(xs, w, kLp, c, cache, offset);
      // Must come before host(out), which evaluates the graph.
      EXPECT_FALSE(out.is_available()) << "the layer only builds the graph";
      EXPECT_EQ(out.shape(), (mx::Shape{n, s.hidden}));
      // ref.run also grows the reference history that the two cache checks below compare against,
      // so it runs exactly once per piece.
      EXPECT_LT(max_diff(host(out), ref.run(host(xs), offset, c)), 1e-4) << "T = " << n;
      offset += n;
      ASSERT_TRUE(cache.keys && cache.values);
      EXPECT_EQ(cache.keys->shape(), (mx::Shape{1, s.kv_heads, offset, s.head_dim}));
      EXPECT_LT(max_diff(host(*cache.keys), ref.flat(ref.keys)), 1e-4);
      EXPECT_LT(max_diff(host(*cache.values), ref.flat(ref.values)), 1e-4);
      EXPECT_FALSE(cache.conv_state || cache.recurrent_state);
      pieces.push_back(out);
    }

    // The same six tokens in one prefill give the same outputs and the same cache.
    LayerCache whole;
    const mx::array all = full_attn(x, w, kLp, c, whole, 0);
    EXPECT_LT(max_diff(host(all), host(mx::concatenate(pieces, 0))), 1e-5);
    EXPECT_LT(max_diff(host(*whole.keys), host(*cache.keys)), 1e-5);
    EXPECT_LT(max_diff(host(*whole.values), host(*cache.values)), 1e-5);
  }
}

TEST(FullAttn, RotaryDimsTruncateInSinglePrecision) {
  EXPECT_EQ(rotary_dims(256, 0.25f), 64);
  EXPECT_EQ(rotary_dims(256, 1.0f), 256);
  EXPECT_EQ(rotary_dims(10, 0.25f), 2);
  // 10 * 0.7f is 6.99999988 in doubles but rounds to 7 in floats.
  EXPECT_EQ(rotary_dims(10, 0.7f), 7);
}

TEST(FullAttn, OnlyTheLeadingRotaryFeaturesDependOnThePosition) {
  for (float factor : {0.25f, 1.0f}) {
    SCOPED_TRACE(factor);
    const Shape s{"", 4, 2, 16, 16, factor};
    const ModelConfig c = config_for(s);
    const WeightMap w = make_weights(s, 21);
    const mx::array x = tokens(2, s.hidden, 22);
    LayerCache at0, at9;
    // Each call gets its own empty cache, so the keys hold only these two tokens and the offset is
    // the sole difference.
    const FullAttnQkv a = full_attn_qkv(x, w, kLp, c, at0, 0);
    const FullAttnQkv b = full_attn_qkv(x, w, kLp, c, at9, 9);
    const int dims = rotary_dims(s.head_dim, factor);
    for (const auto& [u, v] : {std::pair{a.query, b.query}, std::pair{a.keys, b.keys}}) {
      const std::vector<double> hu = host(u), hv = host(v);
      for (size_t i = 0; i < hu.size(); ++i) {
        // head_dim is the last axis of queries and keys alike, so the remainder is the feature
        // index.
        const int e = static_cast<int>(i % s.head_dim);
        if (e >= dims) {
          EXPECT_EQ(hu[i], hv[i]) << "feature " << e;
        } else if (e == 0) {
          // Feature 0 turns fastest, by one radian per position, so offsets 0 and 9 leave its
          // angles 9 radians apart.
          EXPECT_GT(std::abs(hu[i] - hv[i]), 1e-6) << "feature " << e;
        }
      }
    }
    EXPECT_EQ(host(a.values), host(b.values));
    EXPECT_EQ(host(a.gate), host(b.gate));
  }
}

TEST(FullAttn, ZeroGatePreActivationHalvesTheAttentionOutput) {
  // hidden equals heads * head_dim (32 = 4 * 8), which lets o_proj be a square identity.
  const Shape s{"", 4, 1, 8, 32, 0.5f};
  const ModelConfig c = config_for(s);
  WeightMap w = make_weights(s, 31);
  // Zero the gate rows of every head of q_proj, and make o_proj the identity.
  std::vector<float> keep(2 * s.heads * s.head_dim);
  // Row blocks of head_dim alternate between query and gate: rows 0..7 are kept, 8..15 zeroed, and
  // so on.
  for (size_t r = 0; r < keep.size(); ++r) keep[r] = (r / s.head_dim) % 2 == 0 ? 1.0f : 0.0f;
  mx::array& wq = w.at(kAttn + "q_proj.weight");
  wq = mx::multiply(wq, mx::array(keep.data(), {static_cast<int>(keep.size()), 1}));
  std::vector<float> eye(s.hidden * s.hidden, 0.0f);
  for (int i = 0; i < s.hidden; ++i) eye[i * s.hidden + i] = 1.0f;
  w.at(kAttn + "o_proj.weight") = mx::array(eye.data(), {s.hidden, s.hidden});
  // Built only after the edits, because the reference copies the weights when constructed.
  Reference ref(s, w);
  const mx::array x = tokens(3, s.hidden, 32);
  LayerCache cache;
  const mx::array out = full_attn(x, w, kLp, c, cache, 0);
  ref.run(host(x), 0, c);
  // A zero gate input gives sigmoid(0) = 0.5, and the identity projection passes the halved output
  // through unchanged.
  std::vector<double> half = ref.attn;
  for (double& v : half) v *= 0.5;
  EXPECT_LT(max_diff(host(out), half), 1e-5);
}

TEST(FullAttn, QueryProjectionWithoutTheGateHalfFails) {
  const Shape s{"", 2, 2, 8, 12, 1.0f};
  WeightMap w = make_weights(s, 41);
  w.at(kAttn + "q_proj.weight") = mx::zeros({s.heads * s.head_dim, s.hidden});
  LayerCache cache;
  EXPECT_ANY_THROW(full_attn(tokens(2, s.hidden, 42), w, kLp, config_for(s), cache, 0));
  EXPECT_FALSE(cache.keys || cache.values);
}

// Weights arrive one by one in lookup order: each call reports the first absent one. Up to the
// norms the cache keeps its arrays; a missing output projection comes after the append.
TEST(FullAttn, MissingWeightsInLookupOrderAndWhatTheCacheKeeps) {
  const Shape s{"", 2, 1, 8, 12, 1.0f};
  const ModelConfig c = config_for(s);
  const WeightMap full = make_weights(s, 51);
  WeightMap w;
  LayerCache cache;
  full_attn(tokens(2, s.hidden, 52), full, kLp, c, cache, 0);
  // Ids reveal a replaced array even when its shape and contents are the same.
  const uintptr_t keys_id = cache.keys->id(), values_id = cache.values->id();
  // The order of this list is itself under test: every earlier weight is present by then, so the
  // error must name the current one.
  for (const char* name : {"q_proj", "k_proj", "v_proj", "q_norm", "k_norm", "o_proj"}) {
    const std::string missing = kAttn + name + ".weight";
    SCOPED_TRACE(missing);
    try {
      full_attn(tokens(1, s.hidden, 53), w, kLp, c, cache, 2);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "weight missing: " + missing);
    }
    if (std::string(name) == "o_proj") {
      // Two prefilled positions plus the one token appended before the output projection was
      // looked up.
      EXPECT_EQ(cache.keys->shape(2), 3);
      EXPECT_EQ(cache.values->shape(2), 3);
    } else {
      EXPECT_EQ(cache.keys->id(), keys_id);
      EXPECT_EQ(cache.values->id(), values_id);
    }
    // Added only after the checks, so the next pass gets exactly one lookup further.
    w.emplace(missing, full.at(missing));
  }
}

}  // namespace
}  // namespace quon::qwen35
