// The DeepSeek-V2 forward against an independent torch forward over tiny random checkpoints in
// the published quantised layout (one shaped like V2-Lite, one like V2, the latter also in bf16),
// on both attention paths; a reload between them; the bounds of the cache lists; and one table
// of the family's rows: YaRN, scales, path choice, mask, cache widths, failures.
#include "win-tarvo-server/arch/deepseek2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// Runs a latent-attention model on tiny generated checkpoints and compares its logits and greedy
// tokens with reference values stored beside the weights. checkpoint() builds and keeps each
// variant, run() finds the forward through the registry, and teacher_forced() and greedy() feed it
// a prompt and then single tokens. The forward keeps its cache lists, cache_len and a reset flag
// in process-wide state, so a new sequence begins by raising arch_reset_flag() and later calls
// continue it. AbsorbSetting fixes the attention path for a scope. The last tests call the
// family's helpers directly with small inputs and check values, cache shapes and error texts.
struct Checkpoint {
  fs::path dir;
  ModelConfig config;
  WeightMap weights;
  json::Value expected;

  std::vector<int32_t> ids(const char* key) const {
    std::vector<int32_t> v;
    for (const json::Value& x : expected[key].arr) v.push_back(static_cast<int32_t>(x.num));
    return v;
  }
  // Step 0 is the row after the prompt and step i the row after the i-th decode token, the same
  // order in which teacher_forced() returns its rows.
  std::vector<float> logits(size_t step) const {
    std::vector<float> v;
    for (const json::Value& x : expected["logits"].arr[step].arr) {
      v.push_back(static_cast<float>(x.num));
    }
    return v;
  }
  // bf16 keeps 8 significant bits, so storage alone can shift a weight by up to about 0.4 percent;
  // hence the much wider bound.
  float tolerance() const { return expected["dtype"].str == "bf16" ? 0.1f : 1e-4f; }
};

// Each variant is generated once per test process: the reference forward is the slow part.
const Checkpoint& checkpoint(const std::string& variant) {
  // Both maps live until the process ends, so the directory named by Checkpoint::dir keeps its
  // owner. Map nodes do not move, so a returned reference stays valid when another variant is
  // loaded.
  static std::map<std::string, std::unique_ptr<testkit::TempDir>> dirs;
  static std::map<std::string, Checkpoint> loaded;
  auto it = loaded.find(variant);
  if (it != loaded.end()) return it->second;
  auto& dir = dirs[variant];
  dir = std::make_unique<testkit::TempDir>("deepseek2-" + variant);
  const fs::path script =
      testkit::source_dir() / "win-tarvo-server/arch/testdata/make_deepseek2_checkpoint.py";
  const std::string cmd =
      "/usr/bin/python3 '" + script.string() + "' " + variant + " '" + dir->path().string() + "'";
  // Throwing here leaves nothing in loaded, so the next call for this variant runs the generator
  // again in a new directory.
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed: " + cmd);
  Checkpoint c;
  c.dir = dir->path();
  c.config = load_config(c.dir.string());
  c.weights = load_weights(c.dir.string());
  c.expected = json::parse_file((c.dir / "expected.json").string());
  return loaded.emplace(variant, std::move(c)).first->second;
}

mx::array tokens_of(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int32_t>(ids.size())}, mx::int32);
}

std::vector<float> host(mx::array a) {
  // The copy below walks a raw pointer and ignores strides, hence the contiguous float32 array.
  // eval runs the lazy graph, so a forward wrapped in host() has really been computed.
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

int32_t argmax(const std::vector<float>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    // The strict comparison keeps the lowest index on a tie.
    if (v[i] > v[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol,
                  const std::string& what) {
  // A size mismatch returns from this helper before the loop can index past the shorter vector;
  // the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const float d = std::fabs(got[i] - want[i]);
    if (!(d <= worst)) {
      worst = d;
      at = i;
    }
  }
  EXPECT_LE(worst, tol) << what << ": logit " << at << " is " << got[at] << ", reference "
                        << want[at];
}

// Sets QETA_MLA_ABSORB (or unsets it for null) for its lifetime.
class AbsorbSetting {
 public:
  explicit AbsorbSetting(const char* value) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv or unsetenv that follows.
    if (const char* old = std::getenv("QETA_MLA_ABSORB")) old_ = old;
    if (value == nullptr) {
      unsetenv("QETA_MLA_ABSORB");
    } else {
      setenv("QETA_MLA_ABSORB", value, 1);
    }
  }
  ~AbsorbSetting() {
    if (old_) {
      setenv("QETA_MLA_ABSORB", old_->c_str(), 1);
    } else {
      unsetenv("QETA_MLA_ABSORB");
    }
  }
  // A copy would restore the variable a second time, at the end of its own scope.
  AbsorbSetting(const AbsorbSetting&) = delete;
  AbsorbSetting& operator=(const AbsorbSetting&) = delete;

 private:
  // Empty when the variable was unset, which is different from being set to an empty string; the
  // destructor unsets it only in the first case.
  std::optional<std::string> old_;
};

mx::array run(const Checkpoint& c, const std::vector<int32_t>& ids) {
  return ArchRegistry::instance().get(c.config.arch)(tokens_of(ids), c.weights, c.config);
}

// Prefill of the prompt, then one step per decode token: every row of logits, in order.
std::vector<std::vector<float>> teacher_forced(const Checkpoint& c) {
  std::vector<std::vector<float>> rows;
  // Raised just before the prompt so that the sequence starts from an empty cache; the decode
  // calls leave it alone and extend the cached rows.
  arch_reset_flag() = true;
  rows.push_back(host(run(c, c.ids("prompt"))));
  // Feeds the recorded tokens and not the model's own choices, so a deviation in one step does not
  // change the input of the next.
  for (int32_t t : c.ids("decode")) rows.push_back(host(run(c, {t})));
  return rows;
}

// Produces n tokens with the prompt call and n - 1 single-token calls, since the last token is not
// fed back. For n = 3: prompt, pick, step, pick, step, pick.
std::vector<int32_t> greedy(const Checkpoint& c, size_t n) {
  std::vector<int32_t> out;
  arch_reset_flag() = true;
  std::vector<float> lg = host(run(c, c.ids("greedy_prompt")));
  while (out.size() < n) {
    out.push_back(argmax(lg));
    if (out.size() < n) lg = host(run(c, {out.back()}));
  }
  return out;
}

void expect_reference(const Checkpoint& c, const std::string& what) {
  const std::vector<std::vector<float>> rows = teacher_forced(c);
  for (size_t i = 0; i < rows.size(); ++i) {
    expect_close(rows[i], c.logits(i), c.tolerance(), what + " step " + std::to_string(i));
  }
}

struct Setting {
  const char* variant;
  const char* absorb;  // null: unset
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter
// in readable form.
void PrintTo(const Setting& s, std::ostream* os) {
  *os << s.variant << " QETA_MLA_ABSORB=" << (s.absorb ? s.absorb : "(unset)");
}

class Deepseek2Forward : public ::testing::TestWithParam<Setting> {};

TEST_P(Deepseek2Forward, LogitsAndGreedyTokensMatchTheReference) {
  const Setting s = GetParam();
  const Checkpoint& c = checkpoint(s.variant);
  ASSERT_EQ(c.config.arch, "DeepseekV2ForCausalLM");
  AbsorbSetting absorb(s.absorb);
  const std::string what = std::string(s.variant) + " absorb=" + (s.absorb ? s.absorb : "unset");
  expect_reference(c, what);
  // Prompt and decode tokens together. The check has to precede greedy(), which starts a new
  // sequence.
  EXPECT_EQ(deepseek2::cache_len, 13);
  // A bf16 forward is within 0.1 of the float64 reference, which can flip the nearest greedy
  // choices of a random 384-word head; its tokens are compared in f32 storage.
  if (c.expected["dtype"].str == "bf16") return;
  std::vector<int32_t> want = c.ids("greedy");
  EXPECT_EQ(greedy(c, want.size()), want) << what;
}

// Three checkpoints times three settings. Unset is a case of its own, because the path then
// depends on the number of new tokens.
INSTANTIATE_TEST_SUITE_P(Paths, Deepseek2Forward,
                         ::testing::Values(Setting{"lite", nullptr}, Setting{"lite", "1"},
                                           Setting{"lite", "0"}, Setting{"v2", nullptr},
                                           Setting{"v2", "1"}, Setting{"v2", "0"},
                                           Setting{"v2_bf16", nullptr}, Setting{"v2_bf16", "1"},
                                           Setting{"v2_bf16", "0"}),
                         [](const ::testing::TestParamInfo<Setting>& info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ, so the setting becomes a word, as in v2_bf16_unabsorbed.
                           const std::string a = info.param.absorb == nullptr  ? "unset"
                                                 : info.param.absorb[0] == '1' ? "absorbed"
                                                                               : "unabsorbed";
                           return std::string(info.param.variant) + "_" + a;
                         });

TEST(Deepseek2Paths, AbsorbedAndUnabsorbedAgree) {
  for (const char* variant : {"lite", "v2", "v2_bf16"}) {
    const Checkpoint& c = checkpoint(variant);
    std::vector<std::vector<float>> absorbed, unabsorbed;
    {
      // The inner braces end this setting, and restore the variable, before the next one is made.
      AbsorbSetting a("1");
      absorbed = teacher_forced(c);
    }
    {
      AbsorbSetting a("0");
      unabsorbed = teacher_forced(c);
    }
    for (size_t i = 0; i < absorbed.size(); ++i) {
      expect_close(absorbed[i], unabsorbed[i], c.tolerance(),
                   std::string(variant) + " step " + std::to_string(i));
    }
  }
}

// The YaRN table and ratio follow the served model: after the other variant (another scaling)
// the logits are still that model's reference ones, in either order.
TEST(Deepseek2Reload, TheSecondModelGetsItsOwnRotaryTable) {
  AbsorbSetting absorb(nullptr);
  for (const auto& [first, second] : {std::pair{"lite", "v2"}, std::pair{"v2", "lite"}}) {
    const Checkpoint& a = checkpoint(first);
    const Checkpoint& b = checkpoint(second);
    arch_reset_flag() = true;
    // Run only for what it leaves in shared state, so the logits are dropped. expect_reference()
    // then raises the reset flag itself before the second model's prompt.
    host(run(a, a.ids("prompt")));
    expect_reference(b, std::string(first) + " then " + second);
  }
}

// A forward whose cache lists were sized for fewer layers fails instead of reading past them.
TEST(Deepseek2Cache, ListsSizedForFewerLayersFailTheForward) {
  const Checkpoint& c = checkpoint("lite");
  // The flag must be down, or the forward could resize the lists and hide the one-entry size set
  // on the next line.
  arch_reset_flag() = false;
  deepseek2::reset_cache(1);
  try {
    run(c, {1, 2});
    FAIL() << "ran";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("latent cache"), std::string::npos) << e.what();
  }
  // The failed forward must not count its two tokens.
  EXPECT_EQ(deepseek2::cache_len, 0);
  // Layer index 2 lies outside the one-entry lists, so the writer itself has to refuse it.
  EXPECT_THROW(deepseek2::write_latent(mx::zeros({1, 64}), c.weights, 2, c.config),
               std::runtime_error);
}

// Returns a fixed text when nothing is thrown, so a missing failure shows up as a plain string
// mismatch in EXPECT_EQ.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Sets just the fields the table rows depend on and leaves the others at their defaults; s is the
// scaling factor, m and m_all the two magnitude settings.
ModelConfig yarn_config(int nope, int rope, float s, float m, float m_all) {
  ModelConfig c;
  MlaConfig mla;
  mla.kv_lora_rank = 512;
  mla.qk_nope_head_dim = nope;
  mla.qk_rope_head_dim = rope;
  mla.v_head_dim = 128;
  mla.rope_scaling_factor = s;
  mla.mscale = m;
  mla.mscale_all_dim = m_all;
  c.mla = mla;
  return c;
}

TEST(Deepseek2Rows, TheFamilysRows) {
  // YaRN correction ranges.
  struct RangeRow {
    int dims;
    float C, beta_fast, beta_slow;
    int low, high;
  };
  // The usual YaRN bound is dims * ln(C / (2 pi beta)) / (2 ln theta), rounded down for low and up
  // for high. For 64 and 4096, beta 32 gives 10.47, so 10, and beta 1 gives 22.51, so 23. The
  // third row has equal betas, so its 22 and 23 come from the rounding alone.
  for (const RangeRow& r : {RangeRow{64, 4096, 32, 1, 10, 23}, RangeRow{128, 2048, 32, 1, 16, 41},
                            RangeRow{64, 4096, 1, 1, 22, 23}}) {
    const deepseek2::YarnRange got =
        deepseek2::yarn_range(r.dims, 10000.0f, r.C, r.beta_fast, r.beta_slow);
    EXPECT_EQ(got.low, r.low) << r.dims << " " << r.C;
    EXPECT_EQ(got.high, r.high) << r.dims << " " << r.C;
  }
  // The table: pairs up to low unscaled, pairs from high on multiplied by s, a blend between.
  {
    const std::vector<float> f = host(deepseek2::yarn_freqs(64, 10000.0f, 40.0f, 4096, 32, 1));
    ASSERT_EQ(f.size(), 32u);
    for (int j : {0, 5, 10}) EXPECT_NEAR(f[j], std::pow(10000.0f, 2.0f * j / 64), 1e-3f * f[j]);
    for (int j : {23, 31}) {
      EXPECT_NEAR(f[j], 40.0f * std::pow(10000.0f, 2.0f * j / 64), 1e-3f * f[j]);
    }
    // Pair 16 lies inside the blend from 10 to 23. Unscaled it is 10000^0.5 = 100 and fully scaled
    // 4000, and only these bounds are checked.
    EXPECT_GT(f[16], std::pow(10000.0f, 32.0f / 64));
    EXPECT_LT(f[16], 40.0f * std::pow(10000.0f, 32.0f / 64));
  }
  // Magnitudes, softmax scale, ratio.
  EXPECT_FLOAT_EQ(deepseek2::yarn_mscale(40.0f, 0.707f), 1.2608038f);
  // 1 + 0.1 * m * ln(s): here 1 + 0.1 * 1.386294 = 1.1386294. A factor of 1 or less gives exactly
  // 1 whatever m is, as the next two rows show.
  EXPECT_FLOAT_EQ(deepseek2::yarn_mscale(4.0f, 1.0f), 1.1386294f);
  EXPECT_EQ(deepseek2::yarn_mscale(1.0f, 0.707f), 1.0f);
  EXPECT_EQ(deepseek2::yarn_mscale(0.5f, 3.0f), 1.0f);
  // With m_all = 0 the scale is plain 1 / sqrt(192). With 0.707 it is multiplied by the squared
  // magnitude, 0.0721688 * 1.2608038^2 = 0.114721.
  EXPECT_FLOAT_EQ(deepseek2::attn_scale(yarn_config(128, 64, 40, 0.707f, 0.0f)), 0.072168782f);
  EXPECT_FLOAT_EQ(deepseek2::attn_scale(yarn_config(128, 64, 40, 0.707f, 0.707f)), 0.11472139f);
  // The ratio divides the magnitude for m by the one for m_all. Equal settings cancel to 1; m_all
  // = 0 has magnitude 1, which leaves 1 + 0.1 * ln(40) = 1.3688879.
  EXPECT_EQ(deepseek2::yarn_ratio(*yarn_config(128, 64, 40, 0.707f, 0.707f).mla), 1.0f);
  EXPECT_FLOAT_EQ(deepseek2::yarn_ratio(*yarn_config(128, 64, 40, 1.0f, 0.0f).mla), 1.3688879f);
  // The path choice by the number of new tokens and the variable's value.
  struct PathRow {
    const char* env;
    int L;
    bool absorbed;
  };
  // Unset, up to 4 new tokens take the absorbed path and 5 do not. Once set, the variable decides
  // regardless of length: "1" and "10" select it, while "0", "true" and an empty string do not.
  for (const PathRow& r :
       {PathRow{nullptr, 1, true}, PathRow{nullptr, 4, true}, PathRow{nullptr, 5, false},
        PathRow{"1", 500, true}, PathRow{"10", 500, true}, PathRow{"0", 1, false},
        PathRow{"true", 1, false}, PathRow{"", 1, false}}) {
    EXPECT_EQ(deepseek2::absorbed_path(r.env, r.L), r.absorbed)
        << (r.env ? r.env : "unset") << " L=" << r.L;
  }
  // The mask of 3 new tokens over 10 positions; a single token is not masked.
  {
    const std::vector<float> m = host(deepseek2::causal_mask(mx::zeros({2, 3, 10}), 3, 10));
    for (int h = 0; h < 2; ++h) {
      for (int i = 0; i < 3; ++i) {
        for (int t = 0; t < 10; ++t) {
          // Seven positions are already cached, so new token 0 sees positions 0 to 7 and token 2
          // sees all ten. The scores passed in are zeros, so the output is the mask itself.
          EXPECT_EQ(m[(h * 3 + i) * 10 + t], t <= 7 + i ? 0.0f : -1e9f) << i << " " << t;
        }
      }
    }
    const mx::array one = mx::ones({2, 1, 10});
    EXPECT_EQ(host(deepseek2::causal_mask(one, 1, 10)), host(one));
  }
  // kv_b_proj over R = 512: 64 words and 16 scales per row are 4 bits in groups of 32, and the
  // matrix is the dequantised one; a plain matrix is returned as stored.
  {
    // 64 words of 32 bits are 2048 bits for 512 values, so 4 bits each; 16 scales over 512 values
    // make groups of 32.
    EXPECT_EQ(infer_quant_shape(512, 64, 16).bits, 4);
    EXPECT_EQ(infer_quant_shape(512, 64, 16).group_size, 32);
    const mx::array w = mx::random::normal({8, 512});
    std::vector<mx::array> q = mx::quantize(w, 32, 4);
    ASSERT_EQ(q[0].shape(-1), 64);
    ASSERT_EQ(q[1].shape(-1), 16);
    WeightMap packed{
        {"p.kv_b_proj.weight", q[0]}, {"p.kv_b_proj.scales", q[1]}, {"p.kv_b_proj.biases", q[2]}};
    const ModelConfig c = yarn_config(128, 64, 1, 1, 0);
    // Compared with the dequantised matrix and not with w, because 4-bit storage has already lost
    // precision.
    EXPECT_EQ(host(deepseek2::kv_b_matrix(packed, "p.", c)),
              host(mx::dequantize(q[0], q[1], q[2], 32, 4)));
    WeightMap plain{{"p.kv_b_proj.weight", w}};
    EXPECT_EQ(host(deepseek2::kv_b_matrix(plain, "p.", c)), host(w));
  }
  // Cache widths.
  {
    const MlaConfig mla = *yarn_config(128, 64, 1, 1, 0).mla;
    // One latent of 512 plus a rotary key of 64 is 576 values; full keys and values for 16 heads
    // are 16 * (128 + 64 + 128) = 5120.
    EXPECT_EQ(deepseek2::cached_values_per_token(mla), 576);
    EXPECT_EQ(deepseek2::full_kv_values_per_token(mla, 16), 5120);
  }
  // The dense/expert split.
  {
    ModelConfig c;
    c.num_hidden_layers = 27;
    // Layers below first_k_dense_replace are dense. 0 makes none dense, and 40, beyond the 27
    // layers, makes them all dense. The columns stand for layers 0, 1 and 26.
    std::vector<std::pair<int, std::vector<bool>>> rows = {{0, {false, false, false}},
                                                           {1, {true, false, false}},
                                                           {27, {true, true, true}},
                                                           {40, {true, true, true}}};
    for (const auto& [k, dense] : rows) {
      c.first_k_dense_replace = k;
      for (int layer : {0, 1, 26}) {
        EXPECT_EQ(deepseek2::is_dense_layer(c, layer), dense[layer == 0   ? 0
                                                             : layer == 1 ? 1
                                                                          : 2])
            << k << " " << layer;
      }
    }
  }
  // 7 prompt tokens and 3 decode steps: 10 rows per layer in both lists, cache_len 10.
  const Checkpoint& lite = checkpoint("lite");
  {
    AbsorbSetting absorb(nullptr);
    arch_reset_flag() = true;
    host(run(lite, {1, 2, 3, 4, 5, 6, 7}));
    for (int32_t t : {8, 9, 10}) host(run(lite, {t}));
    EXPECT_EQ(deepseek2::cache_len, 10);
    ASSERT_EQ(deepseek2::latent_cache.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(deepseek2::latent_cache[i].shape(), (mx::Shape{10, 32})) << i;
      EXPECT_EQ(deepseek2::rope_cache[i].shape(), (mx::Shape{10, 8})) << i;
    }
    deepseek2::reset_cache(3);
    // After a reset each entry is an empty one-dimensional array, not a matrix with zero rows.
    EXPECT_EQ(deepseek2::latent_cache[0].shape(), (mx::Shape{0}));
    EXPECT_EQ(deepseek2::cache_len, 0);
    EXPECT_FALSE(arch_reset_flag());
  }
  // Layer 2's missing latent norm: layers 0 and 1 keep their rows, cache_len stays.
  {
    WeightMap broken = lite.weights;
    broken.erase("model.layers.2.self_attn.kv_a_layernorm.weight");
    arch_reset_flag() = true;
    host(run(lite, {1, 2, 3}));
    // The call is not wrapped in host(): the missing weight has to be reported while the graph is
    // built, before any evaluation.
    const std::string err = error_of([&] {
      ArchRegistry::instance().get(lite.config.arch)(tokens_of({4, 5}), broken, lite.config);
    });
    EXPECT_EQ(err, "deepseek2: missing weight 'model.layers.2.self_attn.kv_a_layernorm.weight'");
    EXPECT_EQ(deepseek2::cache_len, 3);
    // Layer 0 has appended the two new rows to its three, while layer 2 failed before writing. The
    // lists can therefore be longer than cache_len after a failure.
    EXPECT_EQ(deepseek2::latent_cache[0].shape(0), 5);
    EXPECT_EQ(deepseek2::latent_cache[2].shape(0), 3);
    // So does a missing final norm, found in the output stage.
    WeightMap no_norm = lite.weights;
    no_norm.erase("model.norm.weight");
    arch_reset_flag() = true;
    EXPECT_EQ(
        error_of([&] {
          ArchRegistry::instance().get(lite.config.arch)(tokens_of({4, 5}), no_norm, lite.config);
        }),
        "deepseek2: missing weight 'model.norm.weight'");
    // The raised flag emptied the cache first, and the two tokens of the failed call are not
    // added.
    EXPECT_EQ(deepseek2::cache_len, 0);
  }
  // The missing-weight texts.
  {
    const ModelConfig& c = lite.config;
    const mx::array x = mx::zeros({1, 64});
    EXPECT_EQ(error_of([&] { deepseek2::W(lite.weights, "nope"); }),
              "deepseek2: missing weight 'nope'");
    // linear() appends ".weight" to the prefix it is given, and the error names the full key.
    EXPECT_EQ(error_of([&] { deepseek2::linear(x, lite.weights, "model.layers.0.mlp.x", c); }),
              "deepseek2: missing weight 'model.layers.0.mlp.x.weight'");
    WeightMap w = lite.weights;
    w.erase("model.layers.1.mlp.switch_mlp.gate_proj.scales");
    EXPECT_EQ(error_of([&] { deepseek2::moe_mlp(x, w, 1, c); }),
              "deepseek2: missing weight 'model.layers.1.mlp.switch_mlp.gate_proj.scales'");
    // w loses one more weight at each step. The scales erased above are still missing, so this
    // text also shows that the gate is looked up before the expert projections.
    w.erase("model.layers.1.mlp.gate.weight");
    EXPECT_EQ(error_of([&] { deepseek2::moe_mlp(x, w, 1, c); }),
              "deepseek2: missing weight 'model.layers.1.mlp.gate.weight'");
    EXPECT_EQ(error_of([&] { deepseek2::dense_mlp(x, w, "model.layers.9.mlp.", c); }),
              "deepseek2: missing weight 'model.layers.9.mlp.gate_proj.weight'");
    w.erase("model.embed_tokens.weight");
    EXPECT_EQ(error_of([&] { deepseek2::embed_tokens(w, tokens_of({1}), c); }),
              "deepseek2: missing weight 'model.embed_tokens.weight'");
    const Checkpoint& v2 = checkpoint("v2");
    WeightMap q = v2.weights;
    q.erase("model.layers.0.self_attn.q_a_layernorm.weight");
    // Uses v2 because its attention weights include the query norm erased above; the other weights
    // stay, so the error has to name that norm.
    EXPECT_EQ(error_of([&] {
                deepseek2::mla_project_q(x, q, "model.layers.0.self_attn.", v2.config, 1, 4, 16, 8);
              }),
              "deepseek2: missing weight 'model.layers.0.self_attn.q_a_layernorm.weight'");
  }
}

}  // namespace
}  // namespace quon
