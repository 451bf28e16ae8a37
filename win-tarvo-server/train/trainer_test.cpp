// The fine-tuning run on the tiny Qwen 3 dense checkpoints against a torch transcription, its
// saving and failure paths, the forward diagnostics and the adapter fuse.
#include "win-tarvo-server/train/trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tensor/random.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/adapter_files.h"
#include "win-tarvo-server/train/fuse.h"
#include "win-tarvo-server/train/teacher_run.h"
#include "win-tarvo-server/train/train_test_util.h"
#include "win-tarvo-server/train/trainer_full.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using train_test::to_vec;

// Two conversations, one to a line. The trainer takes them in turn, so step 0 uses the first, step
// 1 the second and step 2 the first again.
const char* const kChat =
    R"({"messages":[{"role":"user","content":"What is two plus two?"},{"role":"assistant","content":"It is four."}]})"
    "\n"
    R"({"messages":[{"role":"user","content":"Name a colour."},{"role":"assistant","content":"Blue, like the sea."}]})"
    "\n";

fs::path reference_script() {
  return testkit::source_dir() / "win-tarvo-server/train/testdata/train_reference.py";
}

std::string write_model(const fs::path& dir, const std::string& variant) {
  int status = 0;
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 " + testkit::shell_quote(reference_script().string()) + " write " +
          variant + " " + testkit::shell_quote(dir.string()),
      &status);
  // A failure is recorded but does not stop the caller, because ASSERT macros cannot be used in a
  // function that returns a value.
  EXPECT_EQ(status, 0) << out;
  // The trainer finds the forward by architecture name in the registry, so it has to be there
  // before a run is started on this checkpoint.
  ArchRegistry::instance().reg("Qwen3ForCausalLM", qwen3dense::forward);
  return dir.string();
}

// With zero steps a run only prepares and saves, which gives the starting adapter; tests that
// train raise the count. Rank 4 and alpha 8 are repeated as literals in torch_run and must be
// changed there too.
TrainConfig base_config(const std::string& model, const std::string& data, const fs::path& out) {
  TrainConfig c{};
  c.model = model;
  c.dataset = data;
  c.out_dir = out.string();
  c.lora_rank = 4;
  c.steps = 0;
  c.max_seq_len = 64;
  c.learning_rate = 1e-2f;
  c.lora_alpha = 8.0f;
  c.log_every = 0;
  return c;
}

struct StepLine {
  float loss;
  float grad;
};

std::vector<StepLine> step_lines(const std::string& err) {
  std::vector<StepLine> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    float l = 0;
    float g = 0;
    // A result of 2 means that the text between the two numbers matched as well; a line that
    // breaks off after the loss gives 1 and is skipped. "[diag] loss=2.5 grads eval ok
    // |grad|=0.75" becomes {2.5, 0.75}.
    if (std::sscanf(line.c_str(), "[diag] loss=%f grads eval ok |grad|=%g", &l, &g) == 2) {
      out.push_back({l, g});
    }
  }
  return out;
}

std::vector<int> logged_steps(const std::string& err) {
  std::vector<int> out;
  std::istringstream in(err);
  std::string line;
  while (std::getline(in, line)) {
    int s = 0;
    float l = 0;
    // The loss is parsed only to make sure that this is a step line; just the step number is kept,
    // in the order printed.
    if (std::sscanf(line.c_str(), "[mlx-tarvo-train] step %d loss=%f", &s, &l) == 2) {
      out.push_back(s);
    }
  }
  return out;
}

// The examples as the reference's request lists them.
std::string examples_json(const std::vector<TrainExample>& examples) {
  std::ostringstream js;
  js << "[";
  for (size_t i = 0; i < examples.size(); ++i) {
    const TrainExample& e = examples[i];
    // An example without a cached teacher row is written with row -1. Tokens 5, 6, 7 with mask 0,
    // 1 give {"row":-1,"tokens":[5,6,7],"mask":[0,1]}: the mask is one shorter, as the last token
    // has no successor to predict.
    js << (i ? "," : "") << "{\"row\":" << e.teacher_row << ",\"tokens\":[";
    for (size_t t = 0; t < e.tokens.size(); ++t) js << (t ? "," : "") << e.tokens[t];
    js << "],\"mask\":[";
    // The cast is needed because a uint8_t would be streamed as a character, not as a number.
    for (size_t t = 0; t < e.loss_mask.size(); ++t) js << (t ? "," : "") << int(e.loss_mask[t]);
    js << "]}";
  }
  js << "]";
  return js.str();
}

// `args` ends with the request file.
json::Value run_reference(const std::string& args, const fs::path& request) {
  int status = 0;
  // Standard error is merged into the output so that a Python traceback shows up in the failure
  // message. In return, a successful run must print nothing but its JSON, or the parse below
  // breaks.
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 " + testkit::shell_quote(reference_script().string()) + " " + args + " " +
          testkit::shell_quote(request.string()) + " 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  return json::parse(out);
}

// The torch run of `steps` steps from the adapters in `init` (an adapter directory), or of full
// training when `init` is empty; `extra` adds members to the request.
json::Value torch_run(const fs::path& req, const std::string& model, const fs::path& init,
                      const std::vector<TrainExample>& examples, int steps, double lr,
                      const std::string& extra = "") {
  std::ostringstream js;
  js << "{\"model\":\"" << model << "\",\"lr\":" << lr << ",\"steps\":" << steps;
  if (!init.empty()) {
    // The rank and alpha written here have to equal those of base_config, since the reference
    // scales the adapter by them and the trainer has its own copy.
    js << ",\"adapter\":\"" << (init / "adapter_model.safetensors").string()
       << "\",\"rank\":4,\"alpha\":8";
  }
  // The extra text is pasted behind a complete member, so it must begin with a comma, as in
  // ,"l1":0.001, and must not end with one.
  js << extra << ",\"examples\":" << examples_json(examples) << "}";
  testkit::write_file(req, js.str());
  return run_reference("train", req);
}

// Losses within 1e-4 relative (plus a little absolute slack) and |grad| within 1e-4 relative
// of the torch run's, step by step.
void expect_steps_match(const std::vector<StepLine>& steps, const json::Value& ref, int count) {
  // The run may be longer than the reference: 21 trained steps are compared with torch's first
  // three. The assertions leave only this helper, so the calling test goes on after a mismatch in
  // length.
  ASSERT_GE(steps.size(), static_cast<size_t>(count));
  ASSERT_EQ(ref["loss"].arr.size(), static_cast<size_t>(count));
  for (int s = 0; s < count; ++s) {
    const double rl = ref["loss"][s].num;
    const double rg = ref["grad"][s].num;
    // For a reference loss of 2.0 the allowed difference is 0.0002 + 0.00001 = 0.00021. The
    // gradient norm below has no absolute part, so its tolerance shrinks to nothing as the norm
    // nears zero.
    EXPECT_NEAR(steps[s].loss, rl, 1e-4 * std::abs(rl) + 1e-5) << "step " << s;
    EXPECT_NEAR(steps[s].grad, rg, 1e-4 * std::abs(rg)) << "step " << s;
  }
}

bool all_zero(const mx::array& a) {
  // An array without elements counts as all zero, and so does one holding negative zeros.
  for (float v : to_vec(a)) {
    if (v != 0.0f) return false;
  }
  return true;
}

class LoraRun : public ::testing::TestWithParam<const char*> {};

TEST_P(LoraRun, LowersTheLossAndMatchesTorchStepByStep) {
  testkit::TempDir dir;
  const std::string model = write_model(dir.path() / "model", GetParam());
  const fs::path data = dir.path() / "chat.jsonl";
  testkit::write_file(data, kChat);

  // Steps 0: the initial adapters, with B zero.
  TrainConfig c0 = base_config(model, data.string(), dir.path() / "init");
  // The same seed is set again before the 21-step run, so both runs draw the same A matrices. The
  // adapter saved here is therefore the exact starting point of the longer run, and torch starts
  // from it too.
  mx::random::seed(7);
  const TrainResult r0 = run_qlora_train(c0);
  ASSERT_TRUE(r0.ok) << r0.message;
  EXPECT_EQ(r0.message, "saved adapter to " + c0.out_dir);
  // No step ran, so the step and the loss still have their initial zeros.
  EXPECT_EQ(r0.step, 0);
  EXPECT_EQ(r0.loss, 0.0f);
  const LoRAState init = load_lora_adapter(c0.out_dir);
  ASSERT_EQ(init.targets.size(), 14u);
  for (const auto& [name, b] : init.lora_b) EXPECT_TRUE(all_zero(b)) << name;

  // 21 steps, logged every 10, from the same initial adapters.
  TrainConfig c = base_config(model, data.string(), dir.path() / "trained");
  c.steps = 21;
  c.log_every = 10;
  mx::random::seed(7);
  testing::internal::CaptureStderr();
  const TrainResult r = run_qlora_train(c);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.message;
  // Steps are numbered from 0 and the result holds the last number, not the count: 21 steps end at
  // 20, and logging every 10 prints 0, 10 and 20.
  EXPECT_EQ(r.step, 20);
  EXPECT_NE(err.find("[mlx-tarvo-train] LoRA layers: 14 rank=4"), std::string::npos) << err;
  EXPECT_EQ(logged_steps(err), (std::vector<int>{0, 10, 20}));
  const std::vector<StepLine> steps = step_lines(err);
  ASSERT_EQ(steps.size(), 21u);
  // The returned loss is that of the last step. The tolerance covers the digits lost in printing
  // and parsing the line.
  EXPECT_NEAR(r.loss, steps[20].loss, 1e-4);
  // Even steps train example 0: its loss falls.
  EXPECT_LT(steps[20].loss, steps[0].loss * 0.8f);
  // The checkpointing flag and the active adapter are process-wide, so a run has to hand them back
  // in their resting state or later forwards would change.
  EXPECT_EQ(arch_grad_checkpoint_flag(), false);
  EXPECT_EQ(lora_active(), nullptr);

  // The torch transcription of the first three steps (examples 0, 1, 0) from the saved start.
  QloraTrainCtx ctx;
  TrainResult scratch;
  // Only the data loading is repeated here. It yields the examples as the trainer tokenised them,
  // so that torch trains on the same token ids and masks.
  ASSERT_TRUE(qlora_train_load_data(c, ctx, scratch));
  ASSERT_EQ(ctx.dataset.examples.size(), 2u);
  expect_steps_match(steps, torch_run(dir.path() / "req.json", model, c0.out_dir,
                                      ctx.dataset.examples, 3, 0.01), 3);

  // The trained adapter fused into the base gives the base-plus-adapter logits.
  const fs::path fused = dir.path() / "fused";
  fs::create_directories(fused);
  // The output directory starts with an old shard and an old index. Left in place, the index could
  // lead a loader to the old weights instead of the new file, so the fuse has to remove both.
  testkit::write_file(fused / "model-00001-of-00002.safetensors", "stale");
  testkit::write_file(fused / "model.safetensors.index.json", "{}");
  const FuseResult fr = fuse_lora_checkpoint({model, c.out_dir, fused.string()});
  ASSERT_TRUE(fr.ok) << fr.message;
  EXPECT_EQ(fr.message, "fused checkpoint written to " + fused.string());
  EXPECT_FALSE(fs::exists(fused / "model-00001-of-00002.safetensors"));
  EXPECT_FALSE(fs::exists(fused / "model.safetensors.index.json"));
  EXPECT_TRUE(fs::exists(fused / "config.json"));
  EXPECT_TRUE(fs::exists(fused / "tokenizer.json"));
  const TrainExample& e0 = ctx.dataset.examples[0];
  const mx::array x(e0.tokens, {static_cast<int32_t>(e0.tokens.size())}, mx::int32);
  LoRAState trained = load_lora_adapter(c.out_dir);
  lora_set_active(&trained);
  // The reset and all-logits flags are set again before each of the three forwards, because they
  // do not stay set from one pass to the next.
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  arch_train_moe_flag() = false;
  const std::vector<float> adapted = to_vec(qwen3dense::forward(x, ctx.weights, ctx.config));
  // The adapter must be off for the two passes that follow: the merged weights already contain it,
  // and the plain pass is meant to show the base alone.
  lora_set_active(nullptr);
  // Weights and config are read back from the output directory, so the comparison covers what was
  // written and not just the arithmetic of the merge.
  const WeightMap fw = load_weights(fused.string());
  const ModelConfig fc = load_config(fused.string());
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  const std::vector<float> merged = to_vec(qwen3dense::forward(x, fw, fc));
  ASSERT_EQ(adapted.size(), merged.size());
  const bool quantised = std::string(GetParam()) != "qwen3_f32";
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  const std::vector<float> plain = to_vec(qwen3dense::forward(x, ctx.weights, ctx.config));
  double sq_err = 0;
  double moved = 0;
  float worst = 0;
  for (size_t i = 0; i < merged.size(); ++i) {
    worst = std::max(worst, std::abs(adapted[i] - merged[i]));
    // Two squared distances are summed over all logits: from the adapted output to the merged one,
    // and from the adapted output to the bare base. The second says how much the adapter matters
    // at all.
    sq_err += std::pow(adapted[i] - merged[i], 2);
    moved += std::pow(adapted[i] - plain[i], 2);
  }
  for (const std::string& t : trained.targets) {
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
      const auto it = ctx.weights.find(t + suffix);
      if (it == ctx.weights.end()) {
        // A float base has no scales or biases, and the fuse must not add any.
        EXPECT_EQ(fw.count(t + suffix), 0u) << t << suffix;
        continue;
      }
      // The same bits and group: packed words and scale columns keep their shapes.
      EXPECT_EQ(fw.at(t + suffix).shape(), it->second.shape()) << t << suffix;
      EXPECT_EQ(fw.at(t + suffix).dtype(), it->second.dtype()) << t << suffix;
    }
  }
  if (quantised) {
    // Re-quantising the sum moves each 4-bit weight by up to half a step: the fused logits stay
    // much closer to base plus adapter than the base's own logits are.
    EXPECT_LT(sq_err, 0.25 * moved) << "largest difference " << worst;
  } else {
    EXPECT_LT(worst, 1e-4f);
  }

  // An output equal to the base directory fails and deletes nothing.
  const size_t before = std::distance(fs::directory_iterator(model), fs::directory_iterator());
  const FuseResult same = fuse_lora_checkpoint({model, c.out_dir, model});
  EXPECT_FALSE(same.ok);
  EXPECT_FALSE(same.message.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(model), fs::directory_iterator()),
            static_cast<long>(before));
  EXPECT_TRUE(fs::exists(fs::path(model) / "model.safetensors.index.json"));
}

// The float32 base is the generator's own variant, whose config.json names epsilon 1e-3: the Qwen 3
// forward normalises with 1e-6 regardless, and so does the transcription.
INSTANTIATE_TEST_SUITE_P(Bases, LoraRun, ::testing::Values("qwen3_f32", "qwen3_q4_f32"));

TEST(TrainRun, EmptyDatasetAndFailureInsideTheLoop) {
  testkit::TempDir dir;
  const std::string model = write_model(dir.path() / "model", "qwen3_f32_plain");
  const fs::path empty = dir.path() / "empty.jsonl";
  // The file holds one blank line and so gives no examples. The run has to stop before it creates
  // its output directory.
  testkit::write_file(empty, "\n");
  TrainConfig c = base_config(model, empty.string(), dir.path() / "out");
  c.steps = 3;
  TrainResult r = run_qlora_train(c);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "dataset empty after filtering");
  EXPECT_FALSE(fs::exists(c.out_dir));

  // A forward that fails at its second call: the run stops at step 1 with the error's text.
  const fs::path data = dir.path() / "chat.jsonl";
  testkit::write_file(data, kChat);
  int calls = 0;
  ArchRegistry::instance().reg("FailingTestArch", [&calls](const mx::array& t, const WeightMap& w,
                                                           const ModelConfig& cfg) {
    // Each training step calls the forward once: the first call serves step 0, and the second
    // throws in step 1.
    if (++calls == 2) throw std::runtime_error("forward broke");
    return qwen3dense::forward(t, w, cfg);
  });
  // The variable makes the trainer use this architecture instead of the one the checkpoint names.
  // It is removed right after the run, because the runs below need the real forward again.
  setenv("QETA_ARCH", "FailingTestArch", 1);
  c.dataset = data.string();
  r = run_qlora_train(c);
  unsetenv("QETA_ARCH");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "forward broke");
  EXPECT_EQ(r.step, 1);
  // The loss is the one left by step 0, the last step that finished. The error must not clear it.
  EXPECT_GT(r.loss, 0.0f);
  EXPECT_EQ(lora_active(), nullptr);
  EXPECT_FALSE(arch_grad_checkpoint_flag());

  // After two steps the saved adapter holds the parameters after the second update.
  c.steps = 2;
  c.out_dir = (dir.path() / "two").string();
  // The same training is done twice from one seed: first through run_qlora_train, which saves,
  // then by calling prepare and run_steps directly, which leaves the parameters in reach. The
  // saved file can then be compared value for value.
  mx::random::seed(3);
  r = run_qlora_train(c);
  ASSERT_TRUE(r.ok) << r.message;
  QloraTrainCtx ctx;
  TrainResult mine;
  mx::random::seed(3);
  ASSERT_TRUE(qlora_train_prepare(c, ctx, mine));
  qlora_train_run_steps(c, ctx, mine);
  // Calling the stages by hand skips the clean-up around them, so the test deactivates the adapter
  // itself.
  lora_set_active(nullptr);
  const LoRAState saved = load_lora_adapter(c.out_dir);
  for (size_t k = 0; k < ctx.lora.targets.size(); ++k) {
    const std::string& t = ctx.lora.targets[k];
    // The parameters alternate between A and B in target order: target 3 has its A at index 6 and
    // its B at index 7.
    EXPECT_EQ(to_vec(saved.lora_a.at(t)), to_vec(ctx.params[2 * k])) << t;
    EXPECT_EQ(to_vec(saved.lora_b.at(t)), to_vec(ctx.params[2 * k + 1])) << t;
  }
  // B starts at zero, so a non-zero B shows that the updates happened and that the comparison
  // above was not between two untouched adapters.
  EXPECT_FALSE(all_zero(saved.lora_b.at(ctx.lora.targets[0])));

  // A model without any adaptable weight fails at the binding.
  QloraTrainCtx bare;
  // The context gets a valid config but no weights, so the failure comes from finding nothing to
  // adapt.
  bare.config = ctx.config;
  TrainResult none;
  EXPECT_THROW(qlora_train_bind_lora(bare, c, none), std::runtime_error);
}

// For k = 2, 8, 14, ...: the logits of a pass over the first k tokens of example 0, and their
// log-softmax, equal row k - 1 of the all-rows pass bit for bit.
void expect_prefix_rows_equal(QloraTrainCtx& ctx) {
  const TrainExample& e = ctx.dataset.examples.at(0);
  const int32_t n = static_cast<int32_t>(e.tokens.size());
  auto log_softmax = [](const mx::array& x) { return mx::subtract(x, mx::logsumexp(x, -1, true)); };
  lora_set_active(nullptr);
  arch_train_moe_flag() = false;
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  const mx::array all =
      (*ctx.forward)(mx::array(e.tokens, {n}, mx::int32), ctx.weights, ctx.config);
  const std::vector<float> all_logits = to_vec(all);
  const std::vector<float> all_lp = to_vec(log_softmax(all));
  // The full pass returns n rows, so the row width follows from the total: for n = 15, a fifteenth
  // of the values.
  const size_t vocab = all_logits.size() / n;
  for (int32_t k = 2; k < n; k += 6) {
    // Only the reset flag is set here, which makes the pass return the last row alone; the size
    // check below depends on that.
    arch_reset_flag() = true;
    const std::vector<int32_t> head(e.tokens.begin(), e.tokens.begin() + k);
    const mx::array last =
        (*ctx.forward)(mx::array(head, {k}, mx::int32), ctx.weights, ctx.config);
    const std::vector<float> logits = to_vec(last);
    const std::vector<float> lp = to_vec(log_softmax(last));
    ASSERT_EQ(logits.size(), vocab);
    // A prefix of k tokens ends at position k - 1, so k = 8 is compared with the row that starts
    // at 7 * vocab.
    const size_t row = static_cast<size_t>(k - 1) * vocab;
    // Comparing bytes is stricter than comparing floats: it also tells 0.0 from -0.0, and it can
    // match NaNs.
    EXPECT_EQ(std::memcmp(logits.data(), all_logits.data() + row, vocab * sizeof(float)), 0)
        << "logits, k " << k;
    EXPECT_EQ(std::memcmp(lp.data(), all_lp.data() + row, vocab * sizeof(float)), 0)
        << "log-probabilities, k " << k;
  }
}

class TrainRunDiag : public ::testing::TestWithParam<const char*> {};

TEST_P(TrainRunDiag, ForwardDiagnosticsLeaveTheAdaptersUnchanged) {
  testkit::TempDir dir;
  const std::string model = write_model(dir.path() / "model", GetParam());
  const fs::path data = dir.path() / "chat.jsonl";
  testkit::write_file(data, kChat);
  // The step count stays 0, so the diagnostics are the only forward work of this run and anything
  // that changes the adapters would have to come from them.
  TrainConfig c = base_config(model, data.string(), dir.path() / "out");
  // A first example of 15 tokens: prefixes of 2, 8 and 14.
  c.max_seq_len = 15;
  // The variable switches the diagnostics on and is removed straight after the run, so that other
  // tests do not print them.
  setenv("QETA_TRAIN_DIAG", "10", 1);
  testing::internal::CaptureStderr();
  const TrainResult r = run_qlora_train(c);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("QETA_TRAIN_DIAG");
  ASSERT_TRUE(r.ok) << r.message;
  std::istringstream in(err);
  std::string line;
  std::vector<float> forward_losses;
  float lora_loss = -1;
  std::vector<int> ks;
  int tokens = 0;
  while (std::getline(in, line)) {
    int p = 0, n = 0, masked = 0, r0 = 0, r1 = 0, k = 0, next = 0, am = 0, mk = 0;
    float l = 0, plp = 0, alp = 0;
    // Each line is tried against the three formats in turn, and a format counts only when all of
    // its fields were read; other output falls through unused.
    if (std::sscanf(line.c_str(),
                    "[diag-forward] train_path=%d tokens=%d masked=%d shape=[%d,%d] loss=%f", &p,
                    &n, &masked, &r0, &r1, &l) == 6) {
      forward_losses.push_back(l);
      tokens = n;
      // With all logits requested there is one row for each token, and a row is as wide as the
      // vocabulary.
      EXPECT_EQ(r0, n);
      EXPECT_EQ(r1, 151936);
    } else if (std::sscanf(line.c_str(), "[diag-lora] B=0.01 loss=%f", &l) == 1) {
      lora_loss = l;
    } else if (std::sscanf(line.c_str(),
                           "[diag-prefix] k=%d next=%d prefix_lp=%f allrow_lp=%f "
                           "prefix_argmax=%d mask=%d",
                           &k, &next, &plp, &alp, &am, &mk) == 6) {
      ks.push_back(k);
      EXPECT_NEAR(plp, alp, 1e-4) << line;
    }
  }
  ASSERT_EQ(forward_losses.size(), 2u) << err;
  // This model is dense, so switching the mixture training path on must not change the loss at
  // all.
  EXPECT_EQ(forward_losses[0], forward_losses[1]);
  EXPECT_NE(lora_loss, forward_losses[0]);
  EXPECT_EQ(tokens, 15);
  EXPECT_EQ(ks, (std::vector<int>{2, 8, 14}));
  // The diagnostics put 0.01 into a copy of the adapter. Had they written to the run's own, the
  // saved B matrices would not be zero.
  const LoRAState saved = load_lora_adapter(c.out_dir);
  for (const auto& [name, b] : saved.lora_b) EXPECT_TRUE(all_zero(b)) << name;

  // The printed values agree because the prefix pass reproduces the full pass's rows exactly.
  QloraTrainCtx ctx;
  TrainResult scratch;
  // The context of the run above is out of reach, so a new one is prepared from the same
  // configuration to get a bound forward and loaded weights.
  ASSERT_TRUE(qlora_train_prepare(c, ctx, scratch));
  expect_prefix_rows_equal(ctx);
}

INSTANTIATE_TEST_SUITE_P(Bases, TrainRunDiag, ::testing::Values("qwen3_f32", "qwen3_q4_f32"));

TEST(FullTrain, KeepsZerosAndSavesOneFileInTheStoredType) {
  testkit::TempDir dir;
  const std::string base = write_model(dir.path() / "base", "qwen3_bf16_plain");
  // A copy of the base with the first row of every projection set to zero.
  const fs::path model = dir.path() / "model";
  WeightMap w = load_weights(base);
  const std::string probe = "model.layers.0.mlp.up_proj.weight";
  for (const std::string& name : full_train_targets(w)) {
    mx::array& a = w.at(name);
    // The row numbers form a column of shape {rows, 1}. Comparing it with 0 gives a condition that
    // broadcasts over the columns, so row 0 becomes zeros and the other rows keep their values.
    const mx::array rows = mx::expand_dims(mx::arange(a.shape(0), mx::int32), 1);
    a = mx::where(mx::equal(rows, mx::array(0)), mx::zeros_like(a), a);
  }
  fuse_copy_model_sidecars(base, model.string());
  // copy_file fails when its destination exists, so the sidecar copy of config.json goes first.
  // The model then has the base's own file unchanged.
  fs::remove(model / "config.json");
  fs::copy_file(fs::path(base) / "config.json", model / "config.json");
  mx::save_safetensors((model / "model.safetensors").string(), w, {});
  const fs::path data = dir.path() / "chat.jsonl";
  testkit::write_file(data, kChat);
  TrainConfig c = base_config(model.string(), data.string(), dir.path() / "out");
  c.full = true;
  c.keep_zeros = true;
  c.sparsity_l1 = 1e-3f;
  c.steps = 10;
  c.learning_rate = 1e-3f;
  testing::internal::CaptureStderr();
  const TrainResult r = run_qlora_train(c);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "saved full checkpoint to " + c.out_dir);
  EXPECT_NE(err.find("[mlx-tarvo-train] full fine-tune: 14 tensors, "), std::string::npos);
  EXPECT_NE(err.find("M params, zeros kept\n"), std::string::npos);
  const std::vector<StepLine> steps = step_lines(err);
  ASSERT_EQ(steps.size(), 10u);
  // Steps 0 and 8 are both even and so train the same example; neighbouring steps would compare
  // the losses of different texts.
  EXPECT_LT(steps[8].loss, steps[0].loss);
  // The first three steps as torch trains the float32 copies: masked gradients, AdamW, masked
  // updates, and the L1 term in the loss.
  QloraTrainCtx ctx;
  TrainResult scratch;
  ASSERT_TRUE(qlora_train_load_data(c, ctx, scratch));
  // The empty adapter path selects full training in the reference. The extra members repeat
  // keep_zeros and the L1 weight of c and have to follow any change made to them there.
  expect_steps_match(steps, torch_run(dir.path() / "req.json", model.string(), {},
                                      ctx.dataset.examples, 3, 1e-3,
                                      ",\"full\":true,\"keep_zeros\":true,\"l1\":0.001"),
                     3);
  EXPECT_FALSE(fs::exists(fs::path(c.out_dir) / "adapter_config.json"));
  EXPECT_TRUE(fs::exists(fs::path(c.out_dir) / "tokenizer.json"));
  const WeightMap saved = load_weights(c.out_dir);
  const mx::array& up = saved.at(probe);
  EXPECT_EQ(up.dtype(), mx::bfloat16);
  const std::vector<float> vals = to_vec(up);
  // The comparison is with the zeroed copy that was trained from, not with the original base, so
  // row 0 alone cannot make the weights look changed.
  const std::vector<float> before = to_vec(w.at(probe));
  const int64_t cols = up.shape(1);
  bool changed = false;
  for (size_t i = 0; i < vals.size(); ++i) {
    // Values are in row-major order, so the first cols of them are row 0: with 64 columns, indices
    // 0 to 63. These must still be zero after ten updates and the cast to bfloat16.
    if (static_cast<int64_t>(i) < cols) {
      EXPECT_EQ(vals[i], 0.0f) << i;
    }
    changed = changed || vals[i] != before[i];
  }
  EXPECT_TRUE(changed);

  // A quantised base is refused at the target choice.
  const std::string q4 = write_model(dir.path() / "q4", "qwen3_q4_f32");
  c.model = q4;
  c.out_dir = (dir.path() / "q4out").string();
  const TrainResult rq = run_qlora_train(c);
  EXPECT_FALSE(rq.ok);
  // rfind with position 0 can match only at the start, so this tests for a prefix; the rest of the
  // name depends on which weight is met first.
  EXPECT_EQ(rq.message.rfind("--full needs bf16/fp16/fp32 weights; quantized: model.layers.", 0), 0u)
      << rq.message;
}

TEST(TeacherRun, CachesTheTopLogprobsAndDistils) {
  testkit::TempDir dir;
  const std::string model = write_model(dir.path() / "model", "qwen3_f32_plain");
  const fs::path data = dir.path() / "chat.jsonl";
  // Five conversations in two notations: most rows are objects with "messages", the third is a
  // bare list. The fourth has a system message, and the fifth has no answer and thus nothing to
  // score.
  testkit::write_file(
      data, std::string(kChat) + "\n" +
                R"([{"role":"user","content":"Say hi."},{"role":"assistant","content":"Hi!"}])" "\n" +
                R"({"messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"Why?"},{"role":"assistant","content":"Because."}]})" "\n" +
                R"({"messages":[{"role":"user","content":"Only a question?"}]})" "\n");
  const fs::path cache = dir.path() / "cache";
  testing::internal::CaptureStderr();
  const int rows = run_cache_teacher({model, data.string(), cache.string(), 64});
  const std::string err = testing::internal::GetCapturedStderr();
  // Four rows are cached out of five, as the question without an answer is left out.
  ASSERT_EQ(rows, 4);
  EXPECT_NE(err.find("[cache-teacher] DONE 4 rows, "), std::string::npos) << err;
  const std::string meta = testkit::read_file(cache / "meta.jsonl");
  EXPECT_EQ(std::count(meta.begin(), meta.end(), '\n'), 4);
  // Row numbers start at 0, so the conversation with the system message is row 3.
  EXPECT_EQ(meta.rfind("{\"row\": 3, \"messages\": [{\"role\": \"system\"", std::string::npos) !=
                std::string::npos,
            true);

  // The training side pairs every row with its cached span.
  TrainConfig c = base_config(model, data.string(), dir.path() / "kd");
  c.teacher_cache = cache.string();
  QloraTrainCtx ctx;
  TrainResult scratch;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(qlora_train_load_data(c, ctx, scratch));
  const std::string load_err = testing::internal::GetCapturedStderr();
  EXPECT_NE(load_err.find("[mlx-tarvo-train] dataset KD match: 4 / 5 rows"), std::string::npos)
      << load_err;
  // The question without an answer stays a training example, without a cached row.
  ASSERT_EQ(ctx.dataset.examples.size(), 5u);
  EXPECT_EQ(ctx.dataset.examples[4].teacher_row, -1);
  // The reference gets just the four examples that have a cached row; the fifth, with row -1, has
  // no teacher data to look up.
  const std::vector<TrainExample> cached(ctx.dataset.examples.begin(),
                                         ctx.dataset.examples.begin() + 4);
  // The offsets have one entry more than there are rows, and row r covers offsets[r] up to
  // offsets[r + 1]. Offsets 0, 3, 5 would give row 0 three positions and row 1 two.
  ASSERT_EQ(ctx.teacher->offsets.size(), 5u);
  for (size_t r = 0; r < 4; ++r) {
    const TrainExample& e = ctx.dataset.examples[r];
    EXPECT_EQ(e.teacher_row, static_cast<int32_t>(r));
    int masked = 0;
    for (uint8_t m : e.loss_mask) masked += m;
    // The cache holds one position for each scored token, so the length of a span must equal the
    // sum of the mask. A difference would shift the teacher's values against the tokens.
    EXPECT_EQ(ctx.teacher->offsets[r + 1] - ctx.teacher->offsets[r], masked) << r;
  }
  testkit::write_file(dir.path() / "teacher.json", "{\"cache\":\"" + cache.string() +
                                                       "\",\"examples\":" +
                                                       examples_json(cached) + "}");
  const json::Value check = run_reference("teacher qwen3_f32_plain", dir.path() / "teacher.json");
  // The reference recomputes the teacher's values for the same examples: no mismatch is allowed,
  // the largest deviation must stay below 1e-4, and the number of positions must equal the last
  // offset.
  EXPECT_EQ(check["mismatched"].num, 0);
  EXPECT_LT(check["worst"].num, 1e-4);
  EXPECT_EQ(check["positions"].num, ctx.teacher->offsets.back());

  // Training with the cache: cross-entropy plus distillation, as torch computes them.
  c.steps = 0;
  c.out_dir = (dir.path() / "kd_init").string();
  mx::random::seed(11);
  ASSERT_TRUE(run_qlora_train(c).ok);
  c.steps = 3;
  c.out_dir = (dir.path() / "kd").string();
  mx::random::seed(11);
  testing::internal::CaptureStderr();
  const TrainResult r = run_qlora_train(c);
  const std::string run_err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.message;
  const std::vector<StepLine> steps = step_lines(run_err);
  ASSERT_EQ(steps.size(), 3u);
  // The trainer has five examples and the reference four, but three steps reach only examples 0, 1
  // and 2, so the two see the same sequence.
  expect_steps_match(steps, torch_run(dir.path() / "kdreq.json", model, dir.path() / "kd_init",
                                      cached, 3, 0.01, ",\"cache\":\"" + cache.string() + "\""),
                     3);

  // A dataset with nothing to score: offsets.npy with the one 0, then the empty idx.npy fails.
  const fs::path none = dir.path() / "none.jsonl";
  testkit::write_file(none, "\n");
  const fs::path empty_cache = dir.path() / "empty_cache";
  EXPECT_THROW(run_cache_teacher({model, none.string(), empty_cache.string(), 64}),
               std::exception);
  EXPECT_TRUE(fs::exists(empty_cache / "offsets.npy"));
  EXPECT_FALSE(fs::exists(empty_cache / "idx.npy"));
  EXPECT_TRUE(fs::exists(empty_cache / "meta.jsonl"));
}

TEST(TrainRun, ExpertFactorsOfTheMixtureModelGetTrained) {
  testkit::TempDir dir;
  const fs::path model = dir.path() / "moe";
  int status = 0;
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 " +
          testkit::shell_quote(
              (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_moe_checkpoint.py")
                  .string()) +
          " qwen3moe_q4 " + testkit::shell_quote(model.string()) + " 151936",
      &status);
  ASSERT_EQ(status, 0) << out;
  ArchRegistry::instance().reg("Qwen3MoeForCausalLM", qwen3moe::forward);
  const fs::path data = dir.path() / "chat.jsonl";
  testkit::write_file(data, kChat);
  // The initial adapters (steps 0), then three steps from the same ones.
  TrainConfig c0 = base_config(model.string(), data.string(), dir.path() / "init");
  // This adds the expert weights to the adapter targets; the copy c made from c0 below inherits
  // it, so both runs have the same targets.
  c0.include_experts = true;
  mx::random::seed(5);
  ASSERT_TRUE(run_qlora_train(c0).ok);
  TrainConfig c = c0;
  c.out_dir = (dir.path() / "out").string();
  c.steps = 3;
  mx::random::seed(5);
  testing::internal::CaptureStderr();
  const TrainResult r = run_qlora_train(c);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.message;
  const std::vector<StepLine> steps = step_lines(err);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_GT(steps[0].grad, 0.0f);
  const LoRAState saved = load_lora_adapter(c.out_dir);
  int experts = 0;
  for (const std::string& t : saved.targets) {
    // Expert targets are recognised by this part of their name. They are counted so that the test
    // cannot pass with a loop that checked nothing.
    if (t.find(".mlp.switch_mlp.") == std::string::npos) continue;
    ++experts;
    // Expert factors have three axes where an ordinary factor has two, since those of all experts
    // are stacked in one array.
    EXPECT_EQ(saved.lora_b.at(t).ndim(), 3u) << t;
    EXPECT_FALSE(all_zero(saved.lora_b.at(t))) << t;
  }
  EXPECT_GT(experts, 0);

  // Step 0 starts from zero B matrices: its loss is the base model's masked cross-entropy, as
  // the generator's own numpy forward gives it.
  QloraTrainCtx ctx;
  TrainResult scratch;
  ASSERT_TRUE(qlora_train_load_data(c, ctx, scratch));
  testkit::write_file(dir.path() / "ex.json", examples_json(ctx.dataset.examples));
  // The script rebuilds the model from the generator's seed, which has to give the same weights as
  // the checkpoint. It drops the last row, which has no next token, takes the maximum out before
  // exp so that it cannot overflow, and averages the negative log-likelihood over the mask.
  const std::string code =
      "import sys, json, numpy as np; sys.path.insert(0, sys.argv[1]); "
      "import make_moe_checkpoint as g; "
      "m = g.MoeModel('qwen3moe_q4', seed=sorted(g.VARIANTS).index('qwen3moe_q4') + 31, "
      "vocab=151936); ex = json.load(open(sys.argv[2]))[0]; m.reset(); "
      "z = np.asarray(m.forward(ex['tokens'], all_logits=True), np.float64)[:-1]; "
      "mx = z.max(-1); lse = mx + np.log(np.exp(z - mx[:, None]).sum(-1)); "
      "nll = lse - z[np.arange(len(z)), ex['tokens'][1:]]; k = np.array(ex['mask'], float); "
      "print((nll * k).sum() / k.sum())";
  const std::string ce = testkit::run_shell(
      "/usr/bin/python3 -c " + testkit::shell_quote(code) + " " +
          testkit::shell_quote((testkit::source_dir() / "win-tarvo-server/arch/testdata").string()) +
          " " + testkit::shell_quote((dir.path() / "ex.json").string()),
      &status);
  ASSERT_EQ(status, 0) << ce;
  const double want = std::stod(ce);
  EXPECT_NEAR(steps[0].loss, want, 1e-4 * std::abs(want) + 1e-4);

  // The mixture model's prefix passes reproduce the full pass's rows too.
  QloraTrainCtx bound;
  // The earlier context holds loaded data only. The prefix check calls ctx.forward, so it needs a
  // context that went through the full preparation.
  ASSERT_TRUE(qlora_train_prepare(c, bound, scratch));
  expect_prefix_rows_equal(bound);

  // Steps 0 to 2 (examples 0, 1, 0) as torch trains the same adapters, router and expert
  // factors included.
  expect_steps_match(steps, torch_run(dir.path() / "req.json", model.string(), c0.out_dir,
                                      ctx.dataset.examples, 3, 0.01), 3);
}

TEST(Fuse, InfersBitsAndGroupFromShapes) {
  struct Case {
    int64_t in, packed, groups;
    int bits, group;
  };
  // In the first case 64 groups of 64 cover 4096 inputs, and 4096 * 4 / 32 = 512 packed words. In
  // the second the groups do not divide 3000 inputs evenly, yet 64 * 128 * 2 / 32 = 512 still
  // accounts for the words.
  for (const Case& k : {Case{4096, 512, 64, 4, 64}, Case{3000, 512, 64, 2, 128},
                        Case{64, 8, 1, 4, 64}}) {
    EXPECT_EQ(fuse_infer_quant(k.in, k.packed, k.groups), std::make_pair(k.bits, k.group))
        << k.in;
  }
  // Seven words hold 224 bits, which three groups cannot share evenly, so no pair of bits and
  // group size fits.
  EXPECT_THROW(fuse_infer_quant(0, 7, 3), std::runtime_error);
}

TEST(Fuse, QuantisedTargetKeepsTheBaseScalesType) {
  for (mx::Dtype dt : {mx::bfloat16, mx::float16, mx::float32}) {
    SCOPED_TRACE(mx::dtype_name(dt));
    mx::random::seed(3);
    const mx::array w = mx::astype(mx::random::normal({8, 64}), dt);
    // Each row of 64 weights is one group: 64 * 4 / 32 = 8 packed words, with one scale and one
    // bias. These take the type of w, which the next line confirms before the fuse is tested.
    std::vector<mx::array> q = mx::quantize(w, 64, 4, "affine");
    ASSERT_EQ(q.at(1).dtype(), dt);
    WeightMap weights{{"m.weight", q[0]}, {"m.scales", q[1]}, {"m.biases", q[2]}};
    LoRAState lora;
    lora.rank = 2;
    lora.alpha = 4.0f;
    lora.targets = {"m"};
    // A has shape {inputs, rank} and B {rank, outputs}, so their product is 64 by 8, the transpose
    // of the 8 by 64 weight.
    lora.lora_a.emplace("m", mx::multiply(mx::random::normal({64, 2}), mx::array(0.1f)));
    lora.lora_b.emplace("m", mx::multiply(mx::random::normal({2, 8}), mx::array(0.1f)));
    ModelConfig config;
    // The fuse replaces the entries of the map in place; the checks below then look for packed
    // uint32 words and for scales and biases still in the base's type.
    ASSERT_TRUE(fuse_one_lora_base(weights, config, lora, "m"));
    EXPECT_EQ(weights.at("m.weight").dtype(), mx::uint32);
    EXPECT_EQ(weights.at("m.scales").dtype(), dt);
    EXPECT_EQ(weights.at("m.biases").dtype(), dt);
    EXPECT_EQ(weights.at("m.scales").shape(), q[1].shape());
  }
}

TEST(FullTrain, TargetsAreSortedFloatProjections) {
  WeightMap w;
  // Two names qualify. The gate lacks the _proj ending, the expert weight has "0" where mlp should
  // be, and the embedding and the norm do not end in a projection either.
  for (const char* n : {"model.layers.10.self_attn.q_proj.weight", "model.layers.2.mlp.up_proj.weight",
                        "model.layers.2.mlp.gate.weight", "model.layers.2.mlp.experts.0.up_proj.weight",
                        "model.embed_tokens.weight", "model.layers.2.input_layernorm.weight"}) {
    w.emplace(n, mx::zeros({2, 2}, mx::float32));
  }
  // Layer 10 comes first because the names are compared byte by byte and '1' is less than '2'.
  EXPECT_EQ(full_train_targets(w), (std::vector<std::string>{"model.layers.10.self_attn.q_proj.weight",
                                                             "model.layers.2.mlp.up_proj.weight"}));
  // An integer type is enough to count as quantized; the other target stays float32, which shows
  // that a single such weight is refused.
  w.insert_or_assign("model.layers.2.mlp.up_proj.weight", mx::zeros({2, 2}, mx::uint32));
  try {
    full_train_targets(w);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "--full needs bf16/fp16/fp32 weights; quantized: model.layers.2.mlp.up_proj.weight");
  }
  // An empty map has no targets, which is an error too and not an empty list.
  EXPECT_THROW(full_train_targets(WeightMap{}), std::runtime_error);
}

}  // namespace
}  // namespace quon
