// Gradients through the dense Qwen 3 forward with low-rank adapters in the projection hooks:
// the masked next-token cross-entropy of one sequence and its gradients with respect to every
// adapter factor (and, on an unquantised float32 base, every projection weight), against a
// torch transcription of the model (testdata/dense_grad_reference.py) on the same weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/lora.h"

namespace quon {
namespace {

// Checks the loss and gradients of the dense forward against values computed by a Python script,
// which also writes the model. The test loads both, wraps the forward in a loss function over the
// adapter factors and, on an unquantised base, the projection weights, and lets MLX differentiate
// it. JSON values enter as row-major arrays and results come back as doubles for comparison. The
// active adapter state is global and holds a pointer to a local object, so it is set before
// differentiation and cleared before the test ends.
std::vector<float> flat(const json::Value& v) {
  std::vector<float> out;
  if (v.arr.empty() || v.arr[0].arr.empty()) {
    for (const json::Value& x : v.arr) out.push_back(static_cast<float>(x.num));
    return out;
  }
  for (const json::Value& row : v.arr)
    for (const json::Value& x : row.arr) out.push_back(static_cast<float>(x.num));
  return out;
}

// Takes the column count from the first row, so there must be at least one row and all rows must
// be equally long.
mx::array matrix(const json::Value& v) {
  const int rows = static_cast<int>(v.arr.size());
  const int cols = static_cast<int>(v.arr[0].arr.size());
  return mx::array(flat(v), {rows, cols}, mx::float32);
}

std::vector<double> host(mx::array a) {
  a = mx::astype(mx::contiguous(a), mx::float64);
  a.eval();
  const double* p = a.data<double>();
  return std::vector<double>(p, p + a.size());
}

// The allowance for an entry is rel * (its own magnitude + the largest magnitude in the tensor).
// With rel 1e-4 and a largest value of 2, an entry of 0.5 may be off by 2.5e-4 and a zero entry by
// 2e-4, so tiny entries are not held to their own scale. An all-zero reference demands exact
// zeros.
void expect_close(const mx::array& got, const json::Value& want, double rel,
                  const std::string& label) {
  std::vector<double> g = host(got);
  std::vector<float> w = flat(want);
  ASSERT_EQ(g.size(), w.size()) << label;
  double scale = 0;
  for (float x : w) scale = std::max(scale, std::fabs(static_cast<double>(x)));
  for (size_t i = 0; i < w.size(); ++i) {
    ASSERT_NEAR(g[i], w[i], rel * (std::fabs(w[i]) + scale)) << label << " at " << i;
  }
}

class DenseGrad : public ::testing::TestWithParam<std::string> {};

TEST_P(DenseGrad, LossAndGradientsMatchTorch) {
  const std::string variant = GetParam();
  testkit::TempDir dir("dense-grad-" + variant);
  const std::string data = (testkit::source_dir() / "win-tarvo-server/arch/testdata").string();
  const std::string model_dir = dir.path().string() + "/model";
  const std::string ref_path = dir.path().string() + "/ref.json";
  const std::string cmd = "/usr/bin/python3 '" + data + "/dense_grad_reference.py' " + variant +
                          " '" + model_dir + "' '" + ref_path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const ModelConfig config = load_config(model_dir);
  const WeightMap weights = load_weights(model_dir);
  const json::Value ref = json::parse_file(ref_path);
  // One projection's scales decide for the whole model.
  const bool quantised = weights.count("model.layers.0.mlp.up_proj.scales") != 0;

  std::vector<int32_t> ids;
  for (const json::Value& t : ref["tokens"].arr) ids.push_back(static_cast<int32_t>(t.num));
  const int n = static_cast<int>(ids.size());
  mx::array tokens(ids, {n}, mx::int32);
  // Position i predicts token i + 1, so ids {7, 3, 5} give targets {3, 5}. The trailing axis of 1
  // is there because take_along_axis needs indices with as many dimensions as the logits.
  mx::array targets(std::vector<int32_t>(ids.begin() + 1, ids.end()), {n - 1, 1}, mx::int32);
  mx::array mask = mx::array(flat(ref["mask"]), {n - 1}, mx::float32);

  // Arguments: per stem A and B, then (unquantised base) the projection weight.
  std::vector<std::string> stems;
  for (const auto& [stem, _] : ref["factors"].obj) stems.push_back(stem);
  std::sort(stems.begin(), stems.end());
  // Stride of the flat argument list. For stem 2 on an unquantised base, A, B and the weight sit
  // at 6, 7 and 8; on a quantised one A and B sit at 4 and 5.
  const size_t per = quantised ? 2 : 3;
  std::vector<mx::array> args;
  for (const std::string& s : stems) {
    args.push_back(matrix(ref["factors"][s]["a"]));
    args.push_back(matrix(ref["factors"][s]["b"]));
    if (!quantised) args.push_back(weights.at(s + ".weight"));
  }

  LoRAState lora;
  lora.rank = static_cast<int32_t>(ref["rank"].num);
  lora.alpha = static_cast<float>(ref["alpha"].num);
  lora.targets = stems;
  lora_set_active(&lora);
  auto loss = [&](const std::vector<mx::array>& p) {
    // Works on a copy of the map, so the traced weights do not end up in the loaded one.
    WeightMap w = weights;
    for (size_t i = 0; i < stems.size(); ++i) {
      // The forward reads the factors from the active state, so the traced arguments must be put
      // there; with the plain arrays no gradient would reach them.
      lora.lora_a.insert_or_assign(stems[i], p[per * i]);
      lora.lora_b.insert_or_assign(stems[i], p[per * i + 1]);
      if (!quantised) w.insert_or_assign(stems[i] + ".weight", p[per * i + 2]);
    }
    // Each evaluation of the loss must start at position 0, not continue after cached tokens.
    arch_reset_flag() = true;
    arch_all_logits_flag() = true;
    mx::array logits = qwen3dense::forward(tokens, w, config);  // [n, vocab]
    // The last position has no next token to predict, so its row is dropped.
    mx::array head = mx::slice(logits, {0, 0}, {n - 1, logits.shape(1)});
    // logsumexp minus the target's logit is the negative log-probability: two equal logits give
    // log 2, about 0.693.
    mx::array nll = mx::subtract(mx::logsumexp(head, -1),
                                 mx::squeeze(mx::take_along_axis(head, targets, 1), 1));
    // A mean over the unmasked positions, which needs at least one nonzero mask entry.
    return std::vector<mx::array>{mx::divide(mx::sum(mx::multiply(nll, mask)), mx::sum(mask))};
  };
  std::vector<int> argnums(args.size());
  for (size_t i = 0; i < args.size(); ++i) argnums[i] = static_cast<int>(i);
  auto [values, grads] = mx::value_and_grad(loss, argnums)(args);
  mx::eval(values);
  mx::eval(grads);
  // Cleared because lora is a local object and the global pointer would outlive it.
  lora_set_active(nullptr);

  EXPECT_NEAR(values[0].item<float>(), ref["loss"].num, 1e-4 * std::fabs(ref["loss"].num));
  for (size_t i = 0; i < stems.size(); ++i) {
    const json::Value& g = ref["grads"][stems[i]];
    expect_close(grads[per * i], g["a"], 1e-4, stems[i] + " A");
    expect_close(grads[per * i + 1], g["b"], 1e-4, stems[i] + " B");
    if (!quantised) expect_close(grads[per * i + 2], g["weight"], 1e-4, stems[i] + " weight");
  }
}

// float32 weights, and 4-bit and 8-bit weights with float32 scales (activations in float32).
INSTANTIATE_TEST_SUITE_P(Bases, DenseGrad,
                         ::testing::Values("qwen3_f32", "qwen3_q4_f32", "qwen3_q8"));

}  // namespace
}  // namespace quon
