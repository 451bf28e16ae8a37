// The hybrid family's projection: the shape rule of packed weights, the per-tensor entries over
// the shapes, the routing of ternary and 1-bit weights, low-rank pairs, adapters and biases.
#include "win-tarvo-server/arch/qwen35/qlinear.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/backend/lowbit_kernels.h"
#include "win-tarvo-server/backend/qmm_packed.h"
#include "win-tarvo-server/train/lora.h"

namespace quon::qwen35 {
namespace {

std::vector<float> host(mx::array a) {
  a = mx::contiguous(mx::astype(a, mx::float32));
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

bool same_bits(const mx::array& a, const mx::array& b) {
  const std::vector<float> x = host(a), y = host(b);
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0;
}

mx::array wave(int rows, int cols, float phase) {
  return mx::reshape(mx::sin(mx::add(mx::arange(0, rows * cols, mx::float32), mx::array(phase))),
                     {rows, cols});
}

TEST(InferGroupBits, ShapeRuleTable) {
  struct Row {
    int64_t D, Pw, G;
    int32_t group, bits;
    const char* why;
  };
  const std::vector<Row> rows = {
      {2048, 256, 32, 64, 4, "the input width first: not the trials' 2 bits of 128"},
      {0, 256, 32, 128, 2, "no input width: the first trial that fits"},
      {4096, 512, 64, 64, 4, "4 bits, groups of 64"},
      {4096, 768, 64, 64, 6, "6 bits straddle words"},
      {4096, 384, 128, 32, 3, "3 bits"},
      {4096, 128, 32, 128, 1, "1 bit"},
      {4096, 640, 128, 32, 5, "5 bits"},
      {4096, 1024, 32, 128, 8, "8 bits"},
      {1000, 512, 64, 128, 2, "width does not divide the row: trials"},
      {4096, 512, 16, 128, 8, "a group of 256 is never taken: trials"},
      {100, 7, 3, 33, 2, "nothing fits: the plain quotients"},
      {64, 0, 2, 32, 0, "no words: the plain quotients"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(infer_group_bits(r.D, r.Pw, r.G), std::make_pair(r.group, r.bits)) << r.why;
  }
  // Zero widths that no trial rescues would divide by zero.
  EXPECT_THROW(infer_group_bits(64, 8, 0), std::invalid_argument);
  EXPECT_THROW(infer_group_bits(0, 7, 3), std::invalid_argument);
}

// Records what the framework's affine product was asked for; the packed kernel asks it first
// for affine weights, so a call here means the weight went through qmm_packed.
struct NativeSpy {
  std::vector<std::pair<int, int>> calls;  // (group, bits)
  NativeSpy() {
    detail::set_native_qmm([this](const mx::array& x, const mx::array& w, const mx::array& s,
                                  const mx::array& b, int group, int bits) {
      calls.emplace_back(group, bits);
      return mx::quantized_matmul(x, w, s, b, true, group, bits);
    });
  }
  ~NativeSpy() {
    detail::set_native_qmm(nullptr);
    detail::reset_native_b1();
  }
};

TEST(Qlinear, QuantisedRoutingTable) {
  const int K = 128, N = 6;
  const mx::array x = wave(3, K, 0.5f);
  struct Row {
    const char* mode;
    int bits, group;
    bool spec;          // a per-tensor entry instead of the shape rule
    const char* route;  // "packed", "framework", "ternary host" or the error's start
  };
  const std::vector<Row> rows = {
      {"affine", 1, 64, false, "packed"},
      {"affine", 4, 64, false, "framework"},
      {"affine", 2, 32, false, "framework"},
      {"affine", 8, 128, true, "framework"},
      {"ternary", 2, 32, false, "ternary host"},
      {"ternary", 1, 64, false, "[quantized_matmul] Invalid quantization mode 'ternary'."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.mode) + " " + std::to_string(r.bits) + " bits");
    WeightMap w;
    ModelConfig cfg;
    cfg.quant_mode = r.mode;
    std::optional<mx::array> biases;
    if (std::string(r.mode) == "ternary" && r.bits == 2) {
      // 2-bit codes in any pattern, one scale per group, no offsets
      w.emplace("p.weight",
                mx::reshape(mx::astype(mx::arange(7, 7 + N * K * 2 / 32, mx::float32), mx::uint32),
                            {N, K * 2 / 32}));
      w.emplace("p.scales", mx::full({N, K / r.group}, 0.25f));
    } else {
      std::vector<mx::array> q = mx::quantize(wave(N, K, 1.0f), r.group, r.bits);
      w.emplace("p.weight", q[0]);
      w.emplace("p.scales", q[1]);
      w.emplace("p.biases", q[2]);
      biases = q[2];
    }
    if (r.spec) cfg.quant_tensors["p"] = {r.bits, r.group};
    NativeSpy spy;
    const std::string route = r.route;
    if (route.rfind("[", 0) == 0) {
      try {
        host(qlinear(x, w, "p", cfg));
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).rfind(route, 0), 0u) << e.what();
      }
      continue;
    }
    const mx::array y = qlinear(x, w, "p", cfg);
    EXPECT_EQ(y.shape(), (mx::Shape{3, N}));
    if (route == "packed") {
      host(y);
      EXPECT_EQ(spy.calls, (std::vector<std::pair<int, int>>{{r.group, 1}}));
      // the same numbers as the dequantised table
      const std::vector<float> got = host(y);
      const std::vector<float> want = host(mx::matmul(
          x, mx::transpose(affine1_dequant(w.at("p.weight"), w.at("p.scales"), biases, r.group),
                           {1, 0})));
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3f);
    } else if (route == "framework") {
      EXPECT_TRUE(same_bits(y, mx::quantized_matmul(x, w.at("p.weight"), w.at("p.scales"), biases,
                                                    true, r.group, r.bits)));
      EXPECT_TRUE(spy.calls.empty());
    } else {
      EXPECT_TRUE(same_bits(
          y, qmm_cpu(x, w.at("p.weight"), w.at("p.scales"), std::nullopt, r.group, 2, true)));
      EXPECT_TRUE(spy.calls.empty());
    }
  }
}

TEST(Qlinear, PerTensorEntryWinsOverTheShapesUnchecked) {
  const int K = 128;
  std::vector<mx::array> q = mx::quantize(wave(4, K, 2.0f), 64, 4);
  WeightMap w{{"p.weight", q[0]}, {"p.scales", q[1]}, {"p.biases", q[2]}};
  ModelConfig cfg;
  cfg.quant_tensors["p"] = {1, 32};  // the shapes say 4 bits in groups of 64
  cfg.quant_tensors["other"] = {8, 128};
  NativeSpy spy;
  try {
    host(qlinear(wave(2, K, 0.0f), w, "p", cfg));
  } catch (const std::exception&) {
    // the words do not hold a 1-bit table of K; what matters is what was asked for
  }
  ASSERT_FALSE(spy.calls.empty());
  EXPECT_EQ(spy.calls.front(), std::make_pair(32, 1));
}

TEST(Qlinear, DenseLowRankBiasAdapterAndMissingWeight) {
  const mx::array x = wave(2, 4, 0.3f);
  const mx::array bias = mx::array({1.0f, -2.0f, 0.5f});
  const mx::array dense = wave(3, 4, 1.5f);
  {
    WeightMap w{{"p.weight", dense}, {"p.bias", bias}};
    EXPECT_TRUE(same_bits(qlinear(x, w, "p", ModelConfig{}),
                          mx::add(mx::matmul(x, mx::transpose(dense, {1, 0})), bias)));
  }
  // low-rank pair: the weight is ignored, the bias added, no adapter delta
  WeightMap w{{"p.lr_a", wave(3, 2, 0.1f)},
              {"p.lr_b", wave(2, 4, 0.2f)},
              {"p.weight", mx::zeros({3, 4})},
              {"p.bias", bias}};
  LoRAState lora;
  lora.rank = 1;
  lora.alpha = 1.0f;
  lora.lora_a.emplace("p", mx::ones({4, 1}));
  lora.lora_b.emplace("p", mx::ones({1, 3}));
  lora_set_active(&lora);
  const mx::array lowrank = mx::add(mx::matmul(mx::matmul(x, mx::transpose(w.at("p.lr_b"), {1, 0})),
                                               mx::transpose(w.at("p.lr_a"), {1, 0})),
                                    bias);
  EXPECT_TRUE(same_bits(qlinear(x, w, "p", ModelConfig{}), lowrank));
  // a dense weight with an adapter pair for its prefix gets the delta; another prefix does not
  WeightMap d{{"p.weight", dense}, {"q.weight", dense}};
  const mx::array plain = mx::matmul(x, mx::transpose(dense, {1, 0}));
  EXPECT_TRUE(
      same_bits(qlinear(x, d, "p", ModelConfig{}), mx::add(plain, lora_delta_for(x, &lora, "p"))));
  EXPECT_FALSE(same_bits(qlinear(x, d, "p", ModelConfig{}), plain));
  EXPECT_TRUE(same_bits(qlinear(x, d, "q", ModelConfig{}), plain));
  lora_set_active(nullptr);
  EXPECT_TRUE(same_bits(qlinear(x, d, "p", ModelConfig{}), plain));
  // one factor alone: the map's own lookup error
  w.erase("p.lr_b");
  EXPECT_THROW(qlinear(x, w, "p", ModelConfig{}), std::out_of_range);
  try {
    qlinear(x, WeightMap{}, "language_model.model.layers.3.linear_attn.in_proj_qkvz",
            ModelConfig{});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "weight missing: language_model.model.layers.3.linear_attn.in_proj_qkvz.weight");
  }
}

TEST(Qlinear, QuantisedWithoutOffsetsPassesNone) {
  const int K = 128;
  std::vector<mx::array> q = mx::quantize(wave(4, K, 0.7f), 64, 4);
  WeightMap w{{"p.weight", q[0]}, {"p.scales", q[1]}};
  const mx::array x = wave(2, K, 0.9f);
  EXPECT_TRUE(same_bits(qlinear(x, w, "p", ModelConfig{}),
                        mx::quantized_matmul(x, q[0], q[1], std::nullopt, true, 64, 4)));
  // Scales with no groups and no input width to go by: the weight is named.
  WeightMap z{{"p.weight", mx::zeros({4, 0}, mx::uint32)}, {"p.scales", mx::zeros({4, 0})}};
  try {
    qlinear(mx::zeros({2, 0}), z, "p", ModelConfig{});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("p: ", 0), 0u) << e.what();
  }
}

// The grouped projections of one x give each output the bits of its own qlinear, and every row
// the bits it gets alone: up to kGroupRows rows (a decode step, one row or a continuous batch's),
// where the plain affine parts of one format are one node, and more rows (a prompt), where each
// is its own product; over mixed formats (a part whose format differs stays alone), offsets or
// none, a bias, a low-rank pair, a dense weight, an adapter delta and a 1-bit weight among the
// parts.
TEST(QlinearGroup, EachOutputHasTheBitsOfItsOwnProduct) {
  const int K = 256;
  struct Part {
    const char* name;
    int N, group, bits;
    const char* extra;  // "", "no offsets", "bias", "low rank", "dense", "adapter", "per tensor"
  };
  struct Case {
    const char* why;
    std::vector<Part> parts;
    int nodes;  // distinct product nodes at one row
  };
  const std::vector<Case> cases = {
      {"four of one format: one node",
       {{"qkv", 48, 64, 4, ""}, {"z", 32, 64, 4, ""}, {"b", 8, 64, 4, ""}, {"a", 8, 64, 4, ""}},
       1},
      {"a part of another width stays alone",
       {{"qkv", 40, 64, 4, ""}, {"z", 24, 64, 4, ""}, {"b", 8, 64, 8, ""}, {"a", 8, 64, 8, ""}},
       2},
      {"another group size, by a per-tensor entry",
       {{"up", 24, 64, 4, ""}, {"gate", 24, 128, 4, "per tensor"}},
       2},
      {"no offsets", {{"q", 16, 32, 4, "no offsets"}, {"k", 8, 32, 4, "no offsets"}}, 1},
      {"a bias, a low-rank pair, a dense weight and an adapter stay alone",
       {{"p", 16, 64, 4, ""},
        {"q", 16, 64, 4, "bias"},
        {"r", 16, 64, 4, "low rank"},
        {"s", 16, 64, 4, "dense"},
        {"t", 16, 64, 4, "adapter"},
        {"u", 16, 64, 4, ""}},
       5},
      {"1-bit parts go to the packed kernel",
       {{"p", 16, 64, 1, ""}, {"q", 16, 64, 4, ""}, {"r", 16, 64, 4, ""}},
       2},
      {"one part", {{"p", 16, 64, 4, ""}}, 1},
  };
  LoRAState lora;
  lora.rank = 1;
  lora.alpha = 1.0f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WeightMap w;
    ModelConfig cfg;
    std::vector<std::string> names;
    float phase = 0.1f;
    for (const Part& p : c.parts) {
      const std::string n = p.name;
      const std::string extra = p.extra;
      names.push_back(n);
      phase += 0.37f;
      if (extra == "dense") {
        w.emplace(n + ".weight", wave(p.N, K, phase));
        continue;
      }
      if (extra == "low rank") {
        w.emplace(n + ".lr_a", wave(p.N, 2, phase));
        w.emplace(n + ".lr_b", wave(2, K, phase + 0.5f));
        w.emplace(n + ".weight", mx::zeros({p.N, K}));
        continue;
      }
      std::vector<mx::array> q = mx::quantize(wave(p.N, K, phase), p.group, p.bits);
      w.emplace(n + ".weight", q[0]);
      w.emplace(n + ".scales", q[1]);
      if (extra != "no offsets") w.emplace(n + ".biases", q[2]);
      if (extra == "bias") w.emplace(n + ".bias", mx::reshape(wave(1, p.N, phase), {p.N}));
      if (extra == "per tensor") cfg.quant_tensors[n] = {p.bits, p.group};
      if (extra == "adapter") {
        lora.lora_a.insert_or_assign(n, mx::ones({K, 1}));
        lora.lora_b.insert_or_assign(n, mx::ones({1, p.N}));
      }
    }
    lora_set_active(&lora);
    for (int rows : {1, 3, 4, 16, kGroupRows, kGroupRows + 1}) {
      SCOPED_TRACE(std::to_string(rows) + " rows");
      const mx::array x = mx::astype(wave(rows, K, 0.25f), mx::bfloat16);
      const std::vector<mx::array> got = qlinear_group(x, w, names, cfg);
      ASSERT_EQ(got.size(), names.size());
      // Outputs of one node share its primitive (read before anything is evaluated).
      std::vector<const void*> nodes;
      for (const mx::array& y : got) {
        ASSERT_TRUE(y.has_primitive());
        const void* node = &y.primitive();
        if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
      }
      EXPECT_EQ(static_cast<int>(nodes.size()),
                rows <= kGroupRows ? c.nodes : static_cast<int>(names.size()));
      for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(got[i].shape(), (mx::Shape{rows, c.parts[i].N}));
        EXPECT_TRUE(same_bits(got[i], qlinear(x, w, names[i], cfg)));
      }
      // Each row against its own one-row call.
      for (int r = 0; r < rows; ++r) {
        const std::vector<mx::array> solo =
            qlinear_group(mx::slice(x, {r, 0}, {r + 1, K}), w, names, cfg);
        for (size_t i = 0; i < names.size(); ++i) {
          EXPECT_TRUE(same_bits(mx::slice(got[i], {r, 0}, {r + 1, c.parts[i].N}), solo[i]))
              << names[i] << " row " << r;
        }
      }
    }
    lora_set_active(nullptr);
  }
}

}  // namespace
}  // namespace quon::qwen35
