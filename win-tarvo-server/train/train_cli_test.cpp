// The trainer's command line and sidecar read into a plan: what is honoured, what is named and
// replaced, and what is refused.
#include "win-tarvo-server/train/train_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/temp_home.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// The sidecar as the agent writes it for its default recipe.
constexpr const char* kSidecar =
    "lora_parameters:\n"
    "  rank: 16\n"
    "  dropout: 0.0\n"
    "  scale: 2.0\n"
    "  keys:\n"
    "  - \"self_attn.q_proj\"\n  - \"self_attn.k_proj\"\n  - \"self_attn.v_proj\"\n"
    "  - \"self_attn.o_proj\"\n  - \"mlp.gate_proj\"\n  - \"mlp.up_proj\"\n"
    "  - \"mlp.down_proj\"\n"
    "lr_schedule:\n"
    "  name: \"linear_schedule\"\n"
    "  arguments:\n"
    "  - 0.001\n"
    "  - 0.0\n"
    "  - 10.0\n"
    "  warmup: 2\n";

// Gives each test a fresh folder with a training file and the default sidecar. The member order
// matters: data and yaml are built from root, so root has to be declared before them.
class TrainerPlanTest : public ::testing::Test {
 protected:
  testkit::TempDir root{"trainer-plan"};
  fs::path data = root.path() / "data";
  fs::path yaml = root.path() / "mlx.yaml";
  void SetUp() override {
    // No valid.jsonl is written here, so valid_path stays empty unless a test adds the file. The
    // training file only has to exist, as reading the plan does not need usable examples.
    fs::create_directories(data);
    testkit::write_file(data / "train.jsonl", "{}\n");
    testkit::write_file(yaml, kSidecar);
  }
  std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--train",
                                  "--model",
                                  "m",
                                  "--data",
                                  data.string(),
                                  "--fine-tune-type",
                                  "lora",
                                  "--iters",
                                  "10",
                                  "--adapter-path",
                                  (root.path() / "ad").string(),
                                  "-c",
                                  yaml.string()};
    // The extra arguments go last because some cases repeat an option of the base list, such as
    // --fine-tune-type or --data, and count on the later value winning.
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
};

TEST_F(TrainerPlanTest, ReadsTheArgumentsAndTheSidecar) {
  const TrainerPlan p =
      trainer_plan(args({"--max-seq-length", "512", "--learning-rate", "0.001", "--steps-per-eval",
                         "5", "--save-every", "4", "--steps-per-report", "2", "--batch-size", "1",
                         "--grad-checkpoint", "--seed", "3"}));
  // The streamed front() is evaluated only when the check fails, which is exactly when notes has
  // an element. The sidecar's list of all seven projections must not count as a setting that
  // cannot be honoured.
  EXPECT_TRUE(p.notes.empty()) << p.notes.front();
  EXPECT_EQ(p.config.model, "m");
  EXPECT_EQ(p.config.dataset, (data / "train.jsonl").string());
  EXPECT_EQ(p.valid_path, "");
  EXPECT_EQ(p.config.out_dir, (root.path() / "ad").string());
  EXPECT_EQ(p.config.steps, 10);
  EXPECT_EQ(p.config.max_seq_len, 512);
  EXPECT_EQ(p.config.lora_rank, 16);
  // Alpha is derived as rank times the sidecar's scale: 16 * 2.0 = 32.
  EXPECT_FLOAT_EQ(p.config.lora_alpha, 32.0f);
  EXPECT_EQ(p.steps_per_eval, 5);
  EXPECT_EQ(p.save_every, 4);
  EXPECT_EQ(p.steps_per_report, 2);
  // Warm-up from 0 to the peak, then the linear decay over the schedule's steps.
  EXPECT_NEAR(trainer_plan_lr(p, 0), 0.0, 1e-12);
  // Step 1 of 2 warm-up steps gives half the peak of 0.001.
  EXPECT_NEAR(trainer_plan_lr(p, 1), 0.0005, 1e-12);
  EXPECT_NEAR(trainer_plan_lr(p, 2), 0.001, 1e-12);
  // The decay counts from the end of the warm-up: step 7 is 5 of 10 decay steps in, so half the
  // peak is left.
  EXPECT_NEAR(trainer_plan_lr(p, 7), 0.0005, 1e-12);
  // Step 40 lies far past the decay's end, and the rate stays at the end value instead of going
  // below it.
  EXPECT_NEAR(trainer_plan_lr(p, 40), 0.0, 1e-12);
}

// An unsupported setting here does not stop the run: the plan is still returned, with one note for
// each replaced value.
TEST_F(TrainerPlanTest, SettingsItCannotHonourAreNamedWithTheValueUsed) {
  testkit::write_file(data / "valid.jsonl", "{}\n");
  testkit::write_file(yaml,
                      "lora_parameters:\n  rank: 4\n  dropout: 0.05\n  scale: 20.0\n"
                      "  keys:\n  - \"self_attn.q_proj\"\n");
  const TrainerPlan p = trainer_plan(args({"--batch-size", "4", "--grad-accumulation-steps", "2",
                                           "--optimizer", "sgd", "--num-layers", "4"}));
  // The vectors are compared whole, so the wording and the order both count: the command line's
  // notes come first, then the sidecar's.
  const std::vector<std::string> want = {
      "--batch-size 4 is not supported; 1 is used",
      "--grad-accumulation-steps 2 is not supported; 1 is used",
      "--optimizer sgd is not supported; adamw is used",
      "--num-layers 4 is not supported; every layer is adapted",
      "lora dropout 0.05 is not applied; 0 is used",
      "lora keys are not selectable; every attention and MLP projection is adapted"};
  EXPECT_EQ(p.notes, want);
  EXPECT_EQ(p.valid_path, (data / "valid.jsonl").string());
  // Rank 4 times scale 20.0.
  EXPECT_FLOAT_EQ(p.config.lora_alpha, 80.0f);
}

// Each case spoils one thing in an otherwise acceptable recipe and expects std::runtime_error. Any
// other exception type escapes the catch and fails the test.
TEST_F(TrainerPlanTest, RecipesItCannotRunAreRefusedWithTheReason) {
  struct Case {
    std::vector<std::string> extra;
    std::string sidecar;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--fine-tune-type", "dora"}, kSidecar, "DoRA fine-tuning is not supported (use lora)"},
      {{"--fine-tune-type", "full"}, kSidecar, "--fine-tune-type full is not supported (use lora)"},
      {{"--resume-adapter-file", "x"}, kSidecar, "unknown option --resume-adapter-file"},
      {{"--iters", "ten"}, kSidecar, "--iters wants a whole number, not \"ten\""},
      {{"--data", "/nowhere"}, kSidecar, "no training file /nowhere/train.jsonl"},
      {{},
       "lr_schedule:\n  name: \"step_decay\"\n  arguments:\n  - 1.0\n",
       "learning-rate schedule \"step_decay\" is not supported"},
      {{}, "lora_parameters:\n  rank: 0\n", "lora_parameters.rank must be above 0"},
  };
  for (const Case& c : cases) {
    // Written anew for every case, so that the broken sidecar of one case cannot reach the next.
    testkit::write_file(yaml, c.sidecar);
    try {
      (void)trainer_plan(args(c.extra));
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::runtime_error& e) {
      // The whole text must match. The "train: " prefix seen in the program's output is not part
      // of the exception.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(TrainerPlanLr, CosineDecaysFromThePeakToTheEnd) {
  TrainerPlan p;
  p.config.learning_rate = 1.0f;
  // With an empty schedule name the configured rate applies at every step. Exact comparison works
  // because 1.0f converts to double without rounding.
  EXPECT_EQ(trainer_plan_lr(p, 5), 1.0);
  p.schedule = "cosine_decay";
  // The arguments are the peak, the number of decay steps and the end value. Once a schedule is
  // set its peak replaces learning_rate, which is why step 0 expects 0.01 and not 1.0.
  p.schedule_args = {0.01, 10.0, 0.001};
  EXPECT_NEAR(trainer_plan_lr(p, 0), 0.01, 1e-12);
  // Halfway the cosine term is 0, leaving half the span above the end value: 0.001 + 0.5 * 0.009 =
  // 0.0055.
  EXPECT_NEAR(trainer_plan_lr(p, 5), 0.0055, 1e-12);
  EXPECT_NEAR(trainer_plan_lr(p, 10), 0.001, 1e-12);
  EXPECT_NEAR(trainer_plan_lr(p, 20), 0.001, 1e-12);
}

}  // namespace
}  // namespace quon
