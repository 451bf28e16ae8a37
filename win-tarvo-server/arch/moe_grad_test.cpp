// Gradients through the Qwen 3 expert block (router, gathered 4-bit experts, per-expert
// low-rank factors through gathered products) against torch.autograd on the same values
// (testdata/moe_grad_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/moe/moe_routing.h"
#include "win-tarvo-server/train/lora.h"

namespace quon {
namespace {

// Runs a Python script that writes one reference case as JSON, rebuilds its inputs as arrays,
// quantizes the frozen weights and differentiates a scalar loss of the expert block with respect
// to the block's input and the low-rank factors. The factors reach the block through the globally
// active LoRA state, not as parameters, so the loss function rewrites that state from its
// arguments before it calls the block. The loss and the gradients are then compared with the
// script's numbers.
mx::array input(const json::Value& ref, const std::string& name) {
  std::vector<float> v;
  for (const json::Value& x : ref["inputs"][name].arr) v.push_back(static_cast<float>(x.num));
  mx::Shape shape;
  for (const json::Value& d : ref["shapes"][name].arr) shape.push_back(static_cast<int>(d.num));
  return mx::array(v, shape, mx::float32);
}

// The copy is made contiguous before the raw pointer is read, since a view's elements need not lie
// in row order in memory.
std::vector<double> host(mx::array a) {
  a = mx::astype(mx::contiguous(a), mx::float64);
  a.eval();
  const double* p = a.data<double>();
  return std::vector<double>(p, p + a.size());
}

TEST(MoeGrad, ExpertBlockGradientsMatchTorch) {
  testkit::TempDir dir("moe-grad");
  const std::string ref_path = dir.path().string() + "/ref.json";
  const std::string cmd =
      "/usr/bin/python3 '" +
      (testkit::source_dir() / "win-tarvo-server/arch/testdata/moe_grad_reference.py").string() +
      "' '" + ref_path + "' " + std::to_string(moe_denom_k());
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const json::Value ref = json::parse_file(ref_path);

  ModelConfig config;
  config.num_experts = static_cast<int>(ref["experts"].num);
  config.num_experts_per_tok = static_cast<int>(ref["top_k"].num);
  const std::string base = "model.layers.0.mlp.";
  WeightMap weights;
  auto put = [&](const std::string& stem, const std::string& name) {
    // Groups of 32 at 4 bits: quantize returns the packed words, the scales and the biases in that
    // order, and the row width must be a multiple of 32.
    std::vector<mx::array> q = mx::quantize(input(ref, name), 32, 4);
    mx::eval(q);
    weights.insert_or_assign(stem + ".weight", q[0]);
    weights.insert_or_assign(stem + ".scales", q[1]);
    weights.insert_or_assign(stem + ".biases", q[2]);
  };
  put(base + "gate", "router");
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    put(base + "switch_mlp." + p, p);
  }

  std::vector<std::string> trained;
  for (const json::Value& t : ref["trained"].arr) trained.push_back(t.str);
  std::vector<mx::array> args;
  for (const std::string& t : trained) args.push_back(input(ref, t));
  const mx::array R = input(ref, "R");

  LoRAState lora;
  lora.rank = static_cast<int32_t>(ref["rank"].num);
  lora.alpha = static_cast<float>(ref["alpha"].num);
  lora_set_active(&lora);
  // Arguments: x, then the router's factors, then each projection's.
  const std::vector<std::string> stems{base + "gate", base + "switch_mlp.gate_proj",
                                       base + "switch_mlp.up_proj", base + "switch_mlp.down_proj"};
  auto loss = [&](const std::vector<mx::array>& p) {
    for (size_t i = 0; i < stems.size(); ++i) {
      // The factors are stored inside the loss so that the block sees the traced arrays; stored
      // outside, they would be constants without a gradient. The router takes p[1] and p[2],
      // down_proj p[7] and p[8], so nine arguments are needed.
      lora.lora_a.insert_or_assign(stems[i], p[1 + 2 * i]);
      lora.lora_b.insert_or_assign(stems[i], p[2 + 2 * i]);
    }
    mx::array y = qwen3moe::moe_mlp(p[0], weights, 0, config);
    // Weighting by R gives a scalar whose gradient at y is R itself, so errors in different
    // outputs do not simply cancel as they could under a plain sum.
    return std::vector<mx::array>{mx::sum(mx::multiply(y, R))};
  };
  std::vector<int> argnums(args.size());
  for (size_t i = 0; i < args.size(); ++i) argnums[i] = static_cast<int>(i);
  auto [values, grads] = mx::value_and_grad(loss, argnums)(args);
  mx::eval(values);
  mx::eval(grads);
  // The active pointer refers to a local, so it is cleared before the first assertion that can
  // leave the function early.
  lora_set_active(nullptr);

  const double want_loss = ref["loss"].num;
  EXPECT_NEAR(values[0].item<float>(), want_loss, 1e-4 * std::fabs(want_loss));
  for (size_t i = 0; i < trained.size(); ++i) {
    std::vector<double> got = host(grads[i]);
    const json::Value& want = ref["grads"][trained[i]];
    ASSERT_EQ(got.size(), want.arr.size()) << trained[i];
    // The largest reference entry sets an absolute floor for the tolerance: with a scale of 2, an
    // expected 0 may be off by 2e-4 and an expected 2 by 4e-4.
    double scale = 0;
    for (const json::Value& w : want.arr) scale = std::max(scale, std::fabs(w.num));
    EXPECT_GT(scale, 0.0) << trained[i];
    for (size_t j = 0; j < got.size(); ++j) {
      ASSERT_NEAR(got[j], want.arr[j].num, 1e-4 * (std::fabs(want.arr[j].num) + scale))
          << trained[i] << " at " << j;
    }
  }
}

}  // namespace
}  // namespace quon
