// The backend's plain-loop latent attention on a generated layer of DeepSeek-V2-Lite shapes
// (hidden 2048, 16 heads, latent 512, rotary 64, nope 128, value 128; compressed query 512),
// against a float64 numpy transcription and against this family's framework attention on the
// same float32 weights, rotary scaling off: five prompt tokens, then one decode step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/deepseek2.h"
#include "win-tarvo-server/backend/mla_attention.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// Has a Python script generate one layer's weights, inputs and reference outputs, then runs the
// same rows through two implementations of latent attention and compares the numbers. The plain
// loops come first: projection fills the queries and the cache, and both attention variants then
// work from them. The framework attention follows, once for each value of an environment variable,
// and is held against the plain-loop results kept from the first half. The rows go in as a prompt
// chunk and a decode chunk, so the position must advance between them. The framework's cache is
// process-wide state, which the test resets before each pass and at the end.
constexpr int kE = 2048, kH = 16, kQ = 512, kL = 512, kDn = 128, kDr = 64, kDv = 128;
constexpr int kPrompt = 5, kDecode = 1, kTokens = kPrompt + kDecode;

std::vector<float> load(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in.good()) << p;
  // Opening with std::ios::ate leaves the position at the end, so tellg is the size in bytes;
  // seekg(0) must come before the read.
  std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return v;
}

std::vector<float> host(mx::array a) {
  // The raw pointer read below ignores strides, so a transposed or sliced array has to be made
  // contiguous first. Arrays are lazy, and eval gives them data to point at.
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  const float* p = a.data<float>();
  return std::vector<float>(p, p + a.size());
}

// Largest |got - want| / (1 + |want|).
double worst(const float* got, const float* want, size_t n) {
  // The 1 in the denominator makes the error absolute near zero and relative for large values:
  // want 0 and got 0.001 gives 0.001, want 99 and got 100 gives 0.01.
  double w = 0;
  for (size_t i = 0; i < n; ++i)
    w = std::max(w, std::fabs(double{got[i]} - want[i]) / (1.0 + std::fabs(double{want[i]})));
  return w;
}

TEST(DeepseekCpuLatentAttention, MatchesNumpyAndTheFrameworkPathOnLiteShapes) {
  testkit::TempDir dir("cpu-mla");
  // The script takes its shapes by position, so their order matters. The closing 10000 and 1e-6
  // have to agree with rope_theta and rms_norm_eps in both configs below.
  const std::string cmd =
      "/usr/bin/python3 '" +
      (testkit::source_dir() / "win-tarvo-server/backend/testdata/mla_reference.py").string() +
      "' '" + dir.path().string() + "' 1 " + std::to_string(kE) + " " + std::to_string(kH) + " " +
      std::to_string(kQ) + " " + std::to_string(kL) + " " + std::to_string(kDn) + " " +
      std::to_string(kDr) + " " + std::to_string(kDv) + " " + std::to_string(kPrompt) + " " +
      std::to_string(kDecode) + " 10000 1e-6";
  ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
  const auto f = [&](const char* name) { return load(dir.path() / name); };

  MLAConfig cfg;
  cfg.hidden_size = kE;
  cfg.num_heads = kH;
  cfg.q_lora_rank = kQ;
  cfg.kv_lora_rank = kL;
  cfg.qk_nope_head_dim = kDn;
  cfg.qk_rope_head_dim = kDr;
  cfg.v_head_dim = kDv;
  cfg.rope_theta = 10000.0f;
  cfg.rms_norm_eps = 1e-6f;
  // 1 / sqrt(128 + 64) = 0.0722, with no further factor because rotary scaling is off.
  cfg.softmax_scale = 1.0f / std::sqrt(static_cast<float>(kDn + kDr));
  MLAWeights w;
  w.q_a_proj = f("q_a_proj.f32");
  w.q_a_layernorm = f("q_a_layernorm.f32");
  w.q_b_proj = f("q_b_proj.f32");
  w.kv_a_proj_with_mqa = f("kv_a_proj_with_mqa.f32");
  w.kv_a_layernorm = f("kv_a_layernorm.f32");
  w.kv_b_proj = f("kv_b_proj.f32");
  w.o_proj = f("o_proj.f32");
  ASSERT_EQ(w.o_proj.size(), size_t{kE} * kH * kDv);
  const auto x = f("x.f32");
  const auto want_q = f("q.f32"), want_lat = f("latent.f32"), want_rot = f("rot.f32");
  const auto want_out = f("out.f32");
  ASSERT_EQ(want_out.size(), size_t{kTokens} * kE);

  // --- the plain loops, both paths ---
  MLAKvCache cache(cfg, 1);
  std::vector<float> absorbed(size_t{kTokens} * kE), full(size_t{kTokens} * kE);
  std::vector<float> q(size_t{kTokens} * kH * (kDn + kDr));
  int pos = 0;
  // The first pass has n = 5 and pos = 0, the second n = 1 and pos = 5, so the decode row's output
  // starts at float 5 * 2048 = 10240.
  for (int n : {kPrompt, kDecode}) {
    float* qn = q.data() + size_t(pos) * kH * (kDn + kDr);
    // Projection has to run first in each chunk. Both attention variants then get the same queries
    // and cache, so a difference between them comes from the attention step alone.
    mla_project(cfg, w, cache, 0, x.data() + size_t(pos) * kE, n, pos, qn);
    mla_attention_absorbed(cfg, w, cache, 0, qn, n, pos, absorbed.data() + size_t(pos) * kE);
    mla_attention_full(cfg, w, cache, 0, qn, n, pos, full.data() + size_t(pos) * kE);
    pos += n;
  }
  ASSERT_EQ(cache.tokens(0), kTokens);
  // 6 * (512 + 64) * 4 = 13824 bytes, against 6 * 16 * (128 + 64 + 128) * 4 = 122880 for full keys
  // and values.
  EXPECT_EQ(cache.bytes_compressed(), uint64_t{kTokens} * (kL + kDr) * 4);
  EXPECT_EQ(cache.bytes_full_equivalent(), uint64_t{kTokens} * kH * (kDn + kDr + kDv) * 4);
  EXPECT_LT(worst(q.data(), want_q.data(), q.size()), 1e-5);
  EXPECT_LT(worst(cache.latent(0, 0), want_lat.data(), want_lat.size()), 1e-5);
  EXPECT_LT(worst(cache.rot(0, 0), want_rot.data(), want_rot.size()), 1e-5);
  // Tighter than the numpy bounds because both results start from identical projected values.
  EXPECT_LT(worst(absorbed.data(), full.data(), full.size()), 2e-6);
  EXPECT_LT(worst(absorbed.data(), want_out.data(), want_out.size()), 1e-5);
  EXPECT_LT(worst(full.data(), want_out.data(), want_out.size()), 1e-5);

  // --- this family's framework attention over the same weights ---
  ModelConfig config;
  config.arch = "DeepseekV2ForCausalLM";
  config.hidden_size = kE;
  config.num_hidden_layers = 1;
  config.num_attention_heads = kH;
  config.num_key_value_heads = kH;
  config.rope_theta = 10000.0f;
  config.rms_norm_eps = 1e-6f;
  MlaConfig mla;
  mla.kv_lora_rank = kL;
  mla.q_lora_rank = kQ;
  mla.qk_nope_head_dim = kDn;
  mla.qk_rope_head_dim = kDr;
  mla.v_head_dim = kDv;
  config.mla = mla;
  WeightMap weights;
  const std::string p = "model.layers.0.self_attn.";
  // Shapes are outputs by inputs, for example 16 * (128 + 64) = 3072 rows by 512 columns for
  // q_b_proj.
  const auto put = [&](const std::string& name, const std::vector<float>& v, mx::Shape shape) {
    weights.insert_or_assign(p + name, mx::array(v.data(), shape, mx::float32));
  };
  put("q_a_proj.weight", w.q_a_proj, {kQ, kE});
  put("q_a_layernorm.weight", w.q_a_layernorm, {kQ});
  put("q_b_proj.weight", w.q_b_proj, {kH * (kDn + kDr), kQ});
  put("kv_a_proj_with_mqa.weight", w.kv_a_proj_with_mqa, {kL + kDr, kE});
  put("kv_a_layernorm.weight", w.kv_a_layernorm, {kL});
  put("kv_b_proj.weight", w.kv_b_proj, {kH * (kDn + kDv), kL});
  put("o_proj.weight", w.o_proj, {kE, kH * kDv});
  const char* saved = std::getenv("QETA_MLA_ABSORB");
  // setenv may invalidate the pointer from getenv, so the text is copied before the loop;
  // afterwards the pointer serves only to tell set from unset.
  const std::string saved_value = saved ? saved : "";
  for (const char* absorb : {"1", "0"}) {
    SCOPED_TRACE(std::string("framework path with QETA_MLA_ABSORB=") + absorb);
    setenv("QETA_MLA_ABSORB", absorb, 1);
    // Without this reset the second pass would start with the six rows of the first.
    deepseek2::reset_cache(1);
    deepseek2::cache_len = 0;
    std::vector<float> framework;
    int at = 0;
    for (int n : {kPrompt, kDecode}) {
      const mx::array xs(x.data() + size_t(at) * kE, {n, kE}, mx::float32);
      const auto y = host(deepseek2::attention(xs, weights, 0, config));
      framework.insert(framework.end(), y.begin(), y.end());
      at += n;
      // attention is called directly here, so the test itself moves cache_len to 5 before the
      // decode row.
      deepseek2::cache_len = at;
    }
    ASSERT_EQ(framework.size(), full.size());
    EXPECT_LT(worst(full.data(), framework.data(), full.size()), 1e-5);
    EXPECT_LT(worst(absorbed.data(), framework.data(), full.size()), 1e-5);
    const auto lat = host(deepseek2::latent_cache[0]);
    ASSERT_EQ(lat.size(), size_t{kTokens} * kL);
    EXPECT_LT(worst(cache.latent(0, 0), lat.data(), lat.size()), 1e-5);
  }
  if (saved) {
    setenv("QETA_MLA_ABSORB", saved_value.c_str(), 1);
  } else {
    unsetenv("QETA_MLA_ABSORB");
  }
  deepseek2::reset_cache(1);
  deepseek2::cache_len = 0;
}

}  // namespace
}  // namespace quon
