// The gated DeltaNet sublayer against a float64 loop over the whole layer, its window and state
// handling across calls, the profiler stages and the missing-weight failure.
#include "win-tarvo-server/arch/qwen35/linear_attn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/stage_profiler.h"

namespace quon::qwen35 {
namespace {

// Draws one random weight set per Layer and feeds the same tokens to linear_attn and to a plain
// float64 Reference built on the same numbers. Layer keeps the weights twice, as host vectors for
// Reference and as arrays in a WeightMap for linear_attn. Both sides carry a window and a
// recurrent state from call to call, so a test must give them the same tokens in the same order.
// Results come back through host, which makes them contiguous float32 and evaluates them before
// reading the data pointer, and max_diff reduces two vectors to their largest absolute difference.
// The later tests need no Reference: they compare runs of the layer with each other, or check the
// window, the profiler rows and the error path.
std::vector<float> host(mx::array a) {
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

// A size mismatch is recorded as a failure without stopping the test, so the loop covers only the
// common length and never reads past the shorter vector.
double max_diff(const std::vector<float>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    m = std::max(m, std::abs(static_cast<double>(a[i]) - b[i]));
  }
  return m;
}

double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  return max_diff(a, std::vector<double>(b.begin(), b.end()));
}

// The sizes of one test layer. The projected row holds q, then k, then v, so conv_dim counts the
// keys twice: with the defaults 2 * 8 + 16 = 32 channels. Hv must be a multiple of Hk, because
// Reference shares each key head among Hv / Hk value heads.
struct Dims {
  int hidden = 16, Hk = 2, Hv = 4, Dk = 4, Dv = 4, K = 4;
  int key_dim() const { return Hk * Dk; }
  int value_dim() const { return Hv * Dv; }
  int conv_dim() const { return 2 * key_dim() + value_dim(); }
};

// Random weights of one layer, kept on the host for the reference and in a weight map.
struct Layer {
  Dims d;
  std::string prefix;
  // Float32 host copies, row-major. They stay float32 whatever dtype the weight map gets, so a
  // comparison with Reference at tight tolerance belongs to a float32 layer.
  std::vector<float> qkv, z, b, a, conv, A_log, dt_bias, norm, out;
  WeightMap weights;
  ModelConfig config;

  // Every fill draws from one generator, so the weights depend on the seed, the sizes and the
  // order of the fill calls; reordering them changes the numbers of each test.
  Layer(const Dims& dims, mx::Dtype dtype = mx::float32, int layer = 0, unsigned seed = 7)
      : d(dims), prefix("language_model.model.layers." + std::to_string(layer) + ".linear_attn") {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    auto fill = [&](std::vector<float>& v, int n, float scale, float shift = 0) {
      for (int i = 0; i < n; ++i) v.push_back(nd(rng) * scale + shift);
    };
    // Scaling by 1 / sqrt(columns) keeps a projected value near unit variance for unit-variance
    // input, whatever the width: 16 columns give 0.25.
    const float in_scale = 1.0f / std::sqrt(static_cast<float>(d.hidden));
    fill(qkv, d.conv_dim() * d.hidden, in_scale);
    fill(z, d.value_dim() * d.hidden, in_scale);
    fill(b, d.Hv * d.hidden, in_scale);
    fill(a, d.Hv * d.hidden, in_scale);
    fill(conv, d.conv_dim() * d.K, 0.5f);
    fill(A_log, d.Hv, 0.5f, -0.5f);
    fill(dt_bias, d.Hv, 0.5f);
    // Centred on 1 so that the norm scales stay near the identity instead of shrinking the outputs
    // towards zero.
    fill(norm, d.Dv, 0.2f, 1.0f);
    fill(out, d.hidden * d.value_dim(), 1.0f / std::sqrt(static_cast<float>(d.value_dim())));
    auto put = [&](const char* suffix, const std::vector<float>& v, mx::Shape shape) {
      weights.insert_or_assign(prefix + suffix, mx::astype(mx::array(v.begin(), shape), dtype));
    };
    put(".in_proj_qkv.weight", qkv, {d.conv_dim(), d.hidden});
    put(".in_proj_z.weight", z, {d.value_dim(), d.hidden});
    put(".in_proj_b.weight", b, {d.Hv, d.hidden});
    put(".in_proj_a.weight", a, {d.Hv, d.hidden});
    // One filter of K taps per channel, with a single input channel each, which is why the last
    // dimension is 1. Reference reads the same numbers as conv[ch * K + j].
    put(".conv1d.weight", conv, {d.conv_dim(), d.K, 1});
    put(".A_log", A_log, {d.Hv});
    put(".dt_bias", dt_bias, {d.Hv});
    put(".norm.weight", norm, {d.Dv});
    put(".out_proj.weight", out, {d.hidden, d.value_dim()});
    config.linear_key_head_dim = d.Dk;
    config.linear_num_key_heads = d.Hk;
    config.linear_num_value_heads = d.Hv;
    config.linear_value_head_dim = d.Dv;
    config.linear_conv_kernel_dim = d.K;
  }

  // W [rows, cols] times x [cols] in float64.
  static std::vector<double> matvec(const std::vector<float>& W, const double* x, int rows,
                                    int cols) {
    std::vector<double> y(rows, 0.0);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) y[r] += static_cast<double>(W[r * cols + c]) * x[c];
    }
    return y;
  }

  // Gives the row before the convolution and SiLU, which is what the window stores. step and
  // expected_window share it.
  std::vector<double> project_qkv(const double* x) const {
    return matvec(qkv, x, d.conv_dim(), d.hidden);
  }
};

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// The layer one position at a time in float64: window rows (oldest first) and per value head a
// Dv x Dk state.
struct Reference {
  // Held by reference, so the Layer has to outlive the Reference.
  const Layer& L;
  // Both start at zero, which stands for an empty history: window has K - 1 rows of conv_dim
  // values and S has Hv blocks of Dv * Dk, laid out like the cache arrays so that the tests can
  // compare them flat.
  std::vector<double> window, S;

  explicit Reference(const Layer& layer)
      : L(layer),
        window(static_cast<size_t>((layer.d.K - 1) * layer.d.conv_dim()), 0.0),
        S(static_cast<size_t>(layer.d.Hv * layer.d.Dv * layer.d.Dk), 0.0) {}

  // Advances the window and S by one position and returns that position's output. Everything is
  // computed from the token and the carried state, so positions must come in order.
  std::vector<double> step(const double* x) {
    const Dims& d = L.d;
    const int C = d.conv_dim();
    const std::vector<double> qkv = L.project_qkv(x);
    const std::vector<double> z = Layer::matvec(L.z, x, d.value_dim(), d.hidden);
    const std::vector<double> b = Layer::matvec(L.b, x, d.Hv, d.hidden);
    const std::vector<double> a = Layer::matvec(L.a, x, d.Hv, d.hidden);

    // The window plus the new row makes exactly K rows, oldest first, so tap j = K - 1 meets the
    // current token and no tap sees a later one.
    std::vector<double> rows = window;
    rows.insert(rows.end(), qkv.begin(), qkv.end());
    std::vector<double> c(C, 0.0);
    for (int ch = 0; ch < C; ++ch) {
      for (int j = 0; j < d.K; ++j) c[ch] += L.conv[ch * d.K + j] * rows[j * C + ch];
      c[ch] = silu(c[ch]);
    }
    // Drops the oldest row and keeps K - 1 of them, unconvolved; storing c instead would filter
    // the old rows again at the next step.
    window.assign(rows.begin() + C, rows.end());

    // Divides by the root mean square, not the length, with 1e-6 under the root so that an
    // all-zero vector stays zero instead of dividing by zero. The vector is taken by value, so the
    // caller's data is unchanged.
    auto normed = [](std::vector<double> h, double scale) {
      double ms = 0;
      for (double e : h) ms += e * e;
      const double r = 1.0 / std::sqrt(ms / static_cast<double>(h.size()) + 1e-6);
      for (double& e : h) e *= r * scale;
      return h;
    };
    // An RMS-normed vector of Dk values has length about sqrt(Dk), so scaling k by s gives it
    // length about 1, while q gets s * s and ends at about s. With Dk = 4, s is 0.5 and q is
    // scaled by 0.25.
    const double s = 1.0 / std::sqrt(static_cast<double>(d.Dk));
    std::vector<double> y(d.value_dim(), 0.0);
    for (int h = 0; h < d.Hv; ++h) {
      // Neighbouring value heads share a key head: with Hv = 4 and Hk = 2 the divisor is 2, so
      // heads 0 and 1 read key head 0 and heads 2 and 3 read key head 1.
      const int hk = h / (d.Hv / d.Hk);
      const auto q = normed({c.begin() + hk * d.Dk, c.begin() + (hk + 1) * d.Dk}, s * s);
      const int k0 = d.key_dim() + hk * d.Dk;
      const auto k = normed({c.begin() + k0, c.begin() + k0 + d.Dk}, s);
      const double* v = c.data() + 2 * d.key_dim() + h * d.Dv;
      const double beta = 1.0 / (1.0 + std::exp(-b[h]));
      // The exponent is minus a positive rate times a softplus, so the decay lies between 0 and 1
      // and the old state can shrink but not grow through it.
      const double g = std::exp(-std::exp(static_cast<double>(L.A_log[h])) *
                                std::log(1.0 + std::exp(a[h] + L.dt_bias[h])));
      double* Sh = S.data() + static_cast<size_t>(h) * d.Dv * d.Dk;
      // The decay comes before the read of u, so the correction below is measured against the
      // state that has already faded.
      for (int i = 0; i < d.Dv * d.Dk; ++i) Sh[i] *= g;
      for (int i = 0; i < d.Dv; ++i) {
        double u = 0;
        for (int j = 0; j < d.Dk; ++j) u += Sh[i * d.Dk + j] * k[j];
        // Moves what the state returns for k towards v by the share beta. With k of length 1 and
        // beta = 1 the row would return v[i] for k afterwards; with beta = 0 it stays as decayed.
        const double delta = beta * (v[i] - u);
        for (int j = 0; j < d.Dk; ++j) Sh[i * d.Dk + j] += delta * k[j];
        // The output reads the row after its update, so a token sees its own write.
        double yi = 0;
        for (int j = 0; j < d.Dk; ++j) yi += Sh[i * d.Dk + j] * q[j];
        y[h * d.Dv + i] = yi;
      }
      // Gated norm over the head's Dv outputs.
      std::vector<double> yh = normed({y.begin() + h * d.Dv, y.begin() + (h + 1) * d.Dv}, 1.0);
      for (int i = 0; i < d.Dv; ++i) {
        y[h * d.Dv + i] = yh[i] * L.norm[i] * silu(z[h * d.Dv + i]);
      }
    }
    return Layer::matvec(L.out, y.data(), d.hidden, d.value_dim());
  }

  // x [T, hidden] row-major; returns [T, hidden].
  std::vector<double> run(const std::vector<float>& x) {
    std::vector<double> out;
    for (size_t t = 0; t * L.d.hidden < x.size(); ++t) {
      std::vector<double> row(x.begin() + t * L.d.hidden, x.begin() + (t + 1) * L.d.hidden);
      const std::vector<double> o = step(row.data());
      out.insert(out.end(), o.begin(), o.end());
    }
    return out;
  }
};

// The same seed and size give the same values, so a test can rebuild its input from the seed
// alone.
std::vector<float> tokens(int T, int hidden, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> x;
  for (int i = 0; i < T * hidden; ++i) x.push_back(nd(rng));
  return x;
}

mx::array input(const std::vector<float>& x, int hidden, mx::Dtype dtype = mx::float32) {
  return mx::astype(mx::array(x.begin(), {static_cast<int>(x.size()) / hidden, hidden}), dtype);
}

// Runs the layer on float32 input and advances the cache. The shape check catches a result whose
// size is right but whose dimensions are not.
std::vector<float> run(const Layer& L, const std::vector<float>& x, LayerCache& cache) {
  const mx::array out = linear_attn(input(x, L.d.hidden), L.weights, L.prefix, L.config, cache);
  EXPECT_EQ(out.shape(), (mx::Shape{static_cast<int>(x.size()) / L.d.hidden, L.d.hidden}));
  return host(out);
}

TEST(LinearAttn, MatchesFloat64LoopOverPrefillAndDecode) {
  struct Row {
    Dims d;
    const char* why;
  };
  const std::vector<Row> rows = {
      {{16, 2, 4, 4, 4, 4}, "value heads 2j and 2j + 1 read key head j"},
      {{16, 2, 2, 8, 4, 4}, "one value head per key head"},
      {{16, 1, 2, 8, 8, 3}, "a shorter kernel, wider heads"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.why);
    const Layer L(r.d);
    Reference ref(L);
    // One cache and one Reference serve all three calls, so an error in the state left by the
    // prefill shows up in the decode steps.
    LayerCache cache;
    // A prefill longer than the window, then two decode steps on the carried states.
    for (const auto& [T, seed] : std::vector<std::pair<int, unsigned>>{{5, 1}, {1, 2}, {1, 3}}) {
      const std::vector<float> x = tokens(T, r.d.hidden, seed);
      EXPECT_LT(max_diff(run(L, x, cache), ref.run(x)), 1e-4) << "T " << T;
    }
    // Matching outputs could hide a wrong state that has had little effect so far, so the states
    // are compared as well.
    EXPECT_LT(max_diff(host(*cache.conv_state), ref.window), 1e-4);
    EXPECT_LT(max_diff(host(*cache.recurrent_state), ref.S), 1e-4);
  }
}

TEST(LinearAttn, FirstCallActsOnZerosAndCreatesStates) {
  const Dims d;
  for (mx::Dtype dtype : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(dtype == mx::float32 ? "float32" : "bfloat16");
    const Layer L(d, dtype);
    const mx::array x = input(tokens(3, d.hidden, 4), d.hidden, dtype);
    // An absent state must act just as a state of explicit zeros: one cache starts with neither
    // field set and the other with both zeroed, and outputs and states are then compared for exact
    // equality.
    LayerCache fresh, zeros;
    zeros.conv_state = mx::zeros({1, d.K - 1, d.conv_dim()}, dtype);
    zeros.recurrent_state = mx::zeros({1, d.Hv, d.Dv, d.Dk}, mx::float32);
    const mx::array a = linear_attn(x, L.weights, L.prefix, L.config, fresh);
    const mx::array b = linear_attn(x, L.weights, L.prefix, L.config, zeros);
    EXPECT_EQ(a.dtype(), dtype);
    EXPECT_EQ(host(a), host(b));
    ASSERT_TRUE(fresh.conv_state && fresh.recurrent_state);
    EXPECT_EQ(fresh.conv_state->shape(), (mx::Shape{1, d.K - 1, d.conv_dim()}));
    EXPECT_EQ(fresh.conv_state->dtype(), dtype);
    EXPECT_EQ(fresh.recurrent_state->shape(), (mx::Shape{1, d.Hv, d.Dv, d.Dk}));
    // The recurrent state stays float32 under bfloat16 weights, while the window takes the type of
    // the input.
    EXPECT_EQ(fresh.recurrent_state->dtype(), mx::float32);
    EXPECT_EQ(host(*fresh.conv_state), host(*zeros.conv_state));
    EXPECT_EQ(host(*fresh.recurrent_state), host(*zeros.recurrent_state));
    // This layer must leave the key and value fields of the cache unset.
    EXPECT_FALSE(fresh.keys || fresh.values);
  }
}

// Window rows r1, r2, r3 (K = 4) given, then T new tokens: the stored window is the last three
// projected rows, old ones first.
std::vector<float> window_rows(const Dims& d, unsigned seed) {
  return tokens(d.K - 1, d.conv_dim(), seed);
}

std::vector<double> expected_window(const Layer& L, const std::vector<float>& old,
                                    const std::vector<float>& x) {
  const int C = L.d.conv_dim(), T = static_cast<int>(x.size()) / L.d.hidden;
  std::vector<double> all(old.begin(), old.end());
  for (int t = 0; t < T; ++t) {
    const std::vector<double> row(x.begin() + t * L.d.hidden, x.begin() + (t + 1) * L.d.hidden);
    const std::vector<double> p = L.project_qkv(row.data());
    all.insert(all.end(), p.begin(), p.end());
  }
  // Taking the last K - 1 rows of old and new together works for any T: with K = 4 and T = 1 two
  // old rows remain, and from T = 3 on none do.
  return {all.end() - (L.d.K - 1) * C, all.end()};
}

TEST(LinearAttn, WindowKeepsLastProjectedRows) {
  const Dims d;
  const Layer L(d);
  const std::vector<float> old = window_rows(d, 9);
  // Both lengths are shorter than the window of three rows, so some old rows have to survive the
  // call.
  for (int T : {1, 2}) {  // (r2, r3, s1) and (r3, s1, s2)
    SCOPED_TRACE(T);
    LayerCache cache;
    cache.conv_state = mx::array(old.begin(), {1, d.K - 1, d.conv_dim()});
    const std::vector<float> x = tokens(T, d.hidden, 10);
    run(L, x, cache);
    const std::vector<double> want = expected_window(L, old, x);
    EXPECT_LT(max_diff(host(*cache.conv_state), want), 1e-5);
    // The old rows that stay are carried over unchanged.
    const std::vector<float> got = host(*cache.conv_state);
    // With 32 channels, T = 1 keeps 2 * 32 = 64 values and T = 2 keeps 32. They are compared
    // exactly, since carried rows should be moved and not recomputed.
    const size_t kept = static_cast<size_t>(d.K - 1 - T) * d.conv_dim();
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + kept, old.end() - kept));
  }
}

TEST(LinearAttn, SplitPrefillEqualsOneCall) {
  const Dims d;
  const Layer L(d);
  const int T = 6;
  const std::vector<float> x = tokens(T, d.hidden, 11);
  LayerCache whole;
  const std::vector<float> want = run(L, x, whole);
  // Tries each split of the six tokens, 1 + 5 to 5 + 1. A first part of one or two tokens is
  // shorter than the window, so zero rows are still in it when the second call starts.
  for (int cut = 1; cut < T; ++cut) {
    SCOPED_TRACE(cut);
    LayerCache cache;
    std::vector<float> got =
        run(L, std::vector<float>(x.begin(), x.begin() + cut * d.hidden), cache);
    const std::vector<float> rest =
        run(L, std::vector<float>(x.begin() + cut * d.hidden, x.end()), cache);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_LT(max_diff(got, want), 1e-5);
    EXPECT_LT(max_diff(host(*cache.conv_state), host(*whole.conv_state)), 1e-6);
    EXPECT_LT(max_diff(host(*cache.recurrent_state), host(*whole.recurrent_state)), 1e-5);
  }
}

TEST(LinearAttn, ProfilerSeesTheSevenStagesInOrder) {
  const Dims d;
  const Layer L(d);
  LayerCache cache;
  // The profiler is shared by the process: it is reset before the run so that earlier stages do
  // not count, and its rows are copied before it is switched off and cleared for the tests that
  // follow.
  prof::set_enabled(true);
  prof::reset();
  run(L, tokens(2, d.hidden, 12), cache);
  const std::vector<prof::StageRow> rows = prof::rows();
  prof::set_enabled(false);
  prof::reset();
  std::vector<std::string> names;
  for (const prof::StageRow& r : rows) {
    names.push_back(r.name);
    EXPECT_EQ(r.calls, 1) << r.name;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"gdn.in_proj", "gdn.conv1d", "gdn.qk_norm", "gdn.gating",
                                      "gdn.kernel", "gdn.rmsnorm_gated", "gdn.out_proj"}));
}

TEST(LinearAttn, MissingDtBiasFailsAfterWindowAdvanced) {
  const Dims d;
  // Layer index 3 gives the weight a name that the expected message must repeat in full, so the
  // test also checks that the prefix reaches the error.
  Layer L(d, mx::float32, 3);
  L.weights.erase(L.prefix + ".dt_bias");
  const std::vector<float> old = window_rows(d, 13);
  LayerCache cache;
  cache.conv_state = mx::array(old.begin(), {1, d.K - 1, d.conv_dim()});
  // Ones rather than zeros, so this is an existing state and not one that looks freshly created.
  const mx::array state = mx::ones({1, d.Hv, d.Dv, d.Dk}, mx::float32);
  cache.recurrent_state = state;
  const std::vector<float> x = tokens(2, d.hidden, 14);
  try {
    linear_attn(input(x, d.hidden), L.weights, L.prefix, L.config, cache);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weight missing: language_model.model.layers.3.linear_attn.dt_bias");
  }
  ASSERT_TRUE(cache.conv_state && cache.recurrent_state);
  // The window already includes the two new tokens although the call threw, so a caller that
  // catches the error cannot simply repeat the call on the same cache.
  EXPECT_LT(max_diff(host(*cache.conv_state), expected_window(L, old, x)), 1e-5);
  // The same array id means that the cache still holds the very array put in, not an equal copy.
  EXPECT_EQ(cache.recurrent_state->id(), state.id());
}

}  // namespace
}  // namespace quon::qwen35
