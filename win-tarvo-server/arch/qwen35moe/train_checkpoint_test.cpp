// Gradient checkpointing during training: the run's gradients with the layers checkpointed
// equal those without, for adapters and for full fine-tuning, over the dense, the hybrid and
// the hybrid mixture forwards and the Llama and DeepSeek-V2 ones; one full step moves every
// trained tensor; and adapters that a forward never adds end the run at its first step. Over
// every family the trainer takes, the run's first loss is the masked next-token loss of the
// serving forward, and logits of another row count end the run before any update.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "tensor/random.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/deepseek2.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35moe/forward.h"
#include "win-tarvo-server/arch/qwen38/forward.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/train_test_util.h"
#include "win-tarvo-server/train/trainer.h"
#include "win-tarvo-server/train/trainer_full.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using train_test::to_vec;

struct Family {
  const char* name;
  const char* arch;
  ArchForwardFn forward;
  std::string script;  // under the source tree
  std::string args;    // after the script: variant, then the directory is appended
  bool full = true;    // full fine-tuning too (it needs unquantised projections)
};

std::vector<Family> families() {
  const std::string arch = "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
  return {
      {"qwen3 dense", "Qwen3ForCausalLM", qwen3dense::forward,
       "win-tarvo-server/train/testdata/train_reference.py", "write qwen3_f32_plain"},
      {"qwen3.5", "Qwen3_5ForConditionalGeneration", qwen35::forward, arch, "f32"},
      {"qwen3.5 moe", "Qwen3_5MoeForConditionalGeneration", qwen35moe::forward, arch, "moe_f32"},
      {"llama", "LlamaForCausalLM", llama::forward,
       "win-tarvo-server/arch/testdata/make_dense_checkpoint.py", "llama_f32"},
      {"deepseek2", "DeepseekV2ForCausalLM", deepseek2::forward,
       "win-tarvo-server/arch/testdata/make_deepseek2_checkpoint.py", "lite", false},
  };
}

std::string write_family(const Family& f, const fs::path& dir) {
  std::string cmd = "/usr/bin/python3 " +
                    testkit::shell_quote((testkit::source_dir() / f.script).string()) + " " +
                    f.args + " " + testkit::shell_quote(dir.string());
  if (f.script.find("qwen35") != std::string::npos || f.script.find("qwen38") != std::string::npos) {
    cmd += " --no-expected";
  }
  if (f.script.find("deepseek2") != std::string::npos) cmd += " 512";  // the weights only
  int status = 0;
  const std::string out = testkit::run_shell(cmd, &status);
  EXPECT_EQ(status, 0) << out;
  ArchRegistry::instance().reg(f.arch, f.forward);
  return dir.string();
}

// A working state over the model in `dir` with one example of ids every vocabulary has, bound
// for adapters (with every B made nonzero, so that the A factors get gradients too, unless
// `fresh_adapters` keeps them as a run starts them: zero) or for full fine-tuning. The loss
// closure reads the step from `result`, which must outlive it.
void bind(QloraTrainCtx& ctx, TrainResult& result, const std::string& dir, bool full,
          bool fresh_adapters = false) {
  ctx.config = load_config(dir);
  ctx.weights = load_weights(dir);
  preload_weights(ctx.weights);
  TrainExample e;
  for (int32_t t = 0; t < 24; ++t) {
    e.tokens.push_back((t * 37 + 11) % 300);
    if (t > 0) e.loss_mask.push_back(t >= 4 ? 1 : 0);
  }
  ctx.dataset.examples.push_back(e);
  TrainConfig cfg{};
  cfg.lora_rank = 4;
  cfg.lora_alpha = 8.0f;
  cfg.learning_rate = 1e-2f;
  cfg.full = full;
  if (full) {
    qlora_train_bind_full(ctx, cfg, result);
    return;
  }
  qlora_train_bind_lora(ctx, cfg, result);
  if (fresh_adapters) return;
  mx::random::seed(5);
  for (size_t i = 0; i < ctx.params.size(); ++i) {
    if (ctx.train_names[i].ends_with("lora_b")) {
      ctx.params[i] = mx::multiply(mx::random::normal(ctx.params[i].shape()), mx::array(0.05f));
    }
  }
  mx::eval(ctx.params);
}

std::vector<std::vector<float>> gradients(QloraTrainCtx& ctx, bool checkpointed) {
  std::vector<std::vector<float>> out;
  arch_grad_checkpoint_flag() = checkpointed;
  auto [values, grads] = ctx.grad_fn(ctx.params);
  mx::eval(values);
  mx::eval(grads);
  arch_grad_checkpoint_flag() = false;
  lora_set_active(nullptr);
  for (const mx::array& g : grads) out.push_back(to_vec(g));
  return out;
}

double max_abs(const std::vector<float>& v) {
  double m = 0;
  for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
  return m;
}

TEST(CheckpointedTraining, GivesThePlainGradientsForEveryFamilyAndMode) {
  testkit::TempDir dir;
  for (const Family& f : families()) {
    const std::string model = write_family(f, dir.path() / f.name);
    for (bool full : {false, true}) {
      if (full && !f.full) continue;
      SCOPED_TRACE(std::string(f.name) + (full ? ", full" : ", adapters"));
      QloraTrainCtx ctx;
      TrainResult result;
      bind(ctx, result, model, full);
      const auto plain = gradients(ctx, false);
      const auto ckpt = gradients(ctx, true);
      ASSERT_EQ(plain.size(), ctx.train_names.size());
      ASSERT_EQ(ckpt.size(), plain.size());
      for (size_t i = 0; i < plain.size(); ++i) {
        const std::string& name = ctx.train_names[i];
        EXPECT_GT(max_abs(plain[i]), 0.0) << name;
        // The recomputation runs the same kernels on the same inputs: the same bits.
        EXPECT_EQ(plain[i], ckpt[i]) << name;
      }
    }
  }
}

TEST(CheckpointedTraining, OneFullStepMovesEveryTrainedTensorOfTheHybridModel) {
  testkit::TempDir dir;
  const Family f = families()[1];
  const std::string model = write_family(f, dir.path() / "m");
  QloraTrainCtx ctx;
  TrainResult result;
  bind(ctx, result, model, true);
  ASSERT_EQ(ctx.config.num_hidden_layers, 4);
  // Three MLP projections in each layer and the four attention ones in the last.
  ASSERT_EQ(ctx.train_names.size(), 16u);
  std::vector<std::vector<float>> before;
  for (const mx::array& p : ctx.params) before.push_back(to_vec(p));
  TrainConfig cfg{};
  cfg.steps = 1;
  {
    GradCheckpointGuard guard;
    qlora_train_run_steps(cfg, ctx, result);
  }
  lora_set_active(nullptr);
  const float lr = ctx.adamw_config.learning_rate;
  const float wd = ctx.adamw_config.weight_decay;
  for (size_t i = 0; i < ctx.params.size(); ++i) {
    const std::vector<float> after = to_vec(ctx.params[i]);
    // Weight decay alone moves an entry by lr * wd * w; a gradient moves it by about lr.
    size_t moved = 0;
    for (size_t k = 0; k < after.size(); ++k) {
      const float decay_only = before[i][k] * (1.0f - lr * wd);
      if (std::fabs(after[k] - decay_only) > 0.5f * lr) ++moved;
    }
    EXPECT_GT(moved, after.size() / 2) << ctx.train_names[i];
  }
}

// A forward that reads none of the active adapters: its run must not train nothing and succeed.
mx::array forward_without_adapters(const mx::array& tokens, const WeightMap& weights,
                                   const ModelConfig& config) {
  LoRAState* active = lora_active();
  lora_set_active(nullptr);
  mx::array out = llama::forward(tokens, weights, config);
  lora_set_active(active);
  return out;
}

TEST(CheckpointedTraining, AdaptersThatTheForwardNeverAddsEndTheRunAtItsFirstStep) {
  testkit::TempDir dir;
  const std::string model = write_family(families()[3], dir.path() / "m");
  QloraTrainCtx ctx;
  TrainResult result;
  bind(ctx, result, model, false);
  ctx.config.arch = "LlamaWithoutAdapters";
  ArchRegistry::instance().reg(ctx.config.arch, &forward_without_adapters);
  ctx.forward = &ArchRegistry::instance().get(ctx.config.arch);
  std::vector<std::vector<float>> before;
  for (const mx::array& p : ctx.params) before.push_back(to_vec(p));
  TrainConfig cfg{};
  cfg.steps = 1;
  try {
    qlora_train_run_steps(cfg, ctx, result);
    ADD_FAILURE() << "the run went on";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("LoRA: the LlamaWithoutAdapters forward adds no adapter"),
              std::string::npos)
        << e.what();
  }
  lora_set_active(nullptr);
  for (size_t i = 0; i < ctx.params.size(); ++i) {
    EXPECT_EQ(to_vec(ctx.params[i]), before[i]) << ctx.train_names[i];
  }
}

// The families above with those whose fixtures are quantised throughout: the mixtures of Qwen 3
// and Mixtral, DeepSeek-V2's full shape, and Qwen 3.8, whose checkpoint mixes widths (a 1-bit
// projection in groups of 32 among 4-bit ones in groups of 64, by their shapes alone) and holds
// a low-rank pair.
std::vector<Family> every_trained_family() {
  std::vector<Family> out = families();
  const std::string moe = "win-tarvo-server/arch/testdata/make_moe_checkpoint.py";
  out.push_back({"qwen3 moe", "Qwen3MoeForCausalLM", qwen3moe::forward, moe, "qwen3moe_q4", false});
  out.push_back({"mixtral", "MixtralForCausalLM", llama::forward, moe, "mixtral_q4", false});
  out.push_back({"deepseek2 v2", "DeepseekV2ForCausalLM", deepseek2::forward,
                 "win-tarvo-server/arch/testdata/make_deepseek2_checkpoint.py", "v2", false});
  out.push_back({"qwen3.8", "Qwen3_8ForConditionalGeneration", qwen38::forward,
                 "win-tarvo-server/arch/testdata/make_qwen38_checkpoint.py", "q4", false});
  return out;
}

// log softmax(row)[id] in double, from one row of logits.
double log_prob(const mx::array& row, int32_t id) {
  const std::vector<float> v = to_vec(row);
  double m = v[0];
  for (float x : v) m = std::max(m, static_cast<double>(x));
  double s = 0;
  for (float x : v) s += std::exp(static_cast<double>(x) - m);
  return static_cast<double>(v.at(static_cast<size_t>(id))) - m - std::log(s);
}

// The serving forward's logits (its last row) for the first n tokens of `tokens`, from empty
// caches.
mx::array serving_last_row(const QloraTrainCtx& ctx, const std::vector<int32_t>& tokens, size_t n) {
  arch_reset_flag() = true;
  arch_all_logits_flag() = false;
  arch_train_moe_flag() = false;
  const std::vector<int32_t> prefix(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(n));
  mx::array row = (*ctx.forward)(mx::array(prefix, {static_cast<int32_t>(n)}, mx::int32),
                                 ctx.weights, ctx.config);
  row.eval();
  // One row of logits ([1, V], or [V] in the hybrid families).
  EXPECT_EQ(row.size(), static_cast<size_t>(ctx.config.vocab_size));
  return row;
}

// The family's forward whose logits keep only the last row, whatever the trainer asks.
ArchForwardFn last_row_only(ArchForwardFn inner) {
  return [inner](const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
    const mx::array all = inner(tokens, weights, config);
    return mx::take(all, mx::array({all.shape(0) - 1}, {1}, mx::int32), 0);
  };
}

TEST(TrainingLoss, FirstStepScoresEveryTargetWithItsOwnPrefixInEveryFamily) {
  testkit::TempDir dir;
  for (const Family& f : every_trained_family()) {
    SCOPED_TRACE(f.name);
    const std::string model = write_family(f, dir.path() / f.name);
    QloraTrainCtx ctx;
    TrainResult result;
    bind(ctx, result, model, false, true);
    const TrainExample e = ctx.dataset.examples.at(0);

    // The masked next-token loss, each target scored by the serving forward over its prefix,
    // and the loss of the fault to rule out: every target scored with the whole sequence's row.
    double want = 0, last_row_loss = 0;
    int n = 0;
    const mx::array whole = serving_last_row(ctx, e.tokens, e.tokens.size());
    for (size_t i = 0; i + 1 < e.tokens.size(); ++i) {
      if (e.loss_mask[i] == 0) continue;
      want -= log_prob(serving_last_row(ctx, e.tokens, i + 1), e.tokens[i + 1]);
      last_row_loss -= log_prob(whole, e.tokens[i + 1]);
      ++n;
    }
    want /= n;
    last_row_loss /= n;
    // The run's forward over the whole example and the prefixes' forwards round alike to about
    // 1e-6; the fault scored the targets about 1e-2 or more away.
    const double tol = 1e-4;
    ASSERT_GT(std::fabs(last_row_loss - want), 20 * tol) << "the fixture cannot tell them apart";

    TrainConfig cfg{};
    cfg.steps = 1;
    {
      GradCheckpointGuard guard;
      qlora_train_run_steps(cfg, ctx, result);
    }
    lora_set_active(nullptr);
    arch_train_moe_flag() = false;
    EXPECT_NEAR(result.loss, want, tol) << "last-row loss " << last_row_loss;

    // A forward that returns one row for the whole example ends the run before any update.
    const std::string arch = std::string(f.arch) + "LastRowOnly";
    ArchRegistry::instance().reg(arch, last_row_only(*ctx.forward));
    ctx.forward = &ArchRegistry::instance().get(arch);
    std::vector<std::vector<float>> before;
    for (const mx::array& p : ctx.params) before.push_back(to_vec(p));
    try {
      GradCheckpointGuard guard;
      qlora_train_run_steps(cfg, ctx, result);
      ADD_FAILURE() << "the run went on";
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(std::string(err.what()),
                "training loss: the forward returned logits of 1 rows for " +
                    std::to_string(e.tokens.size()) + " tokens; it must return one row per token");
    }
    lora_set_active(nullptr);
    arch_train_moe_flag() = false;
    for (size_t i = 0; i < ctx.params.size(); ++i) {
      EXPECT_EQ(to_vec(ctx.params[i]), before[i]) << ctx.train_names[i];
    }
  }
}

}  // namespace
}  // namespace quon
