// Tuning with the stand-in trainer: the narrated lines, the checkpoint count, the notifications
// with their arguments, the canned recipe as the trainer receives it, and each refusal.
#include "vesk/tune/tune.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/raziduvo/config.h"

namespace vesk::raziduvo::ops::tune {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path standins() { return testkit::source_dir() / "vesk/train/testdata/bin"; }

class TuneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A notify-send that logs each argument in brackets, one notification a line.
    testkit::write_file(bin_ / "notify-send",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> " + log_.string() +
                            "; done\necho >> " + log_.string() + "\n");
    fs::permissions(bin_ / "notify-send", fs::perms::owner_all);
    config::invalidate::invalidate();
  }
  void TearDown() override { config::invalidate::invalidate(); }
  void use_path(bool with_standins) {
    std::string p = bin_.string() + ":";
    if (with_standins) p += standins().string() + ":";
    path_.emplace("PATH", (p + "/usr/bin:/bin").c_str());
  }

  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
  fs::path bin_ = home_.path() / "bin";
  fs::path log_ = home_.path() / "notes.log";
  testkit::ScopedEnv root_env_{"VESK_RAZIDUVO_ROOT", root_.c_str()};
  testkit::ScopedEnv on_{"VESK_RAZIDUVO_ENABLED", "1"};
  testkit::ScopedEnv saves_{"STANDIN_SAVES", "2"};
  std::optional<testkit::ScopedEnv> path_;
};

TEST_F(TuneTest, NarratesCountsAndNotifies) {
  use_path(true);
  const fs::path model = home_.path() / "models" / "q\"w\\en";
  fs::create_directories(model);
  std::ostringstream err;
  const std::string given = model.string() + "//";
  ASSERT_TRUE(run_tune(given, "/data/chats", 20, err));
  const fs::path adapters = root_ / "2_test" / "q\"w\\en-lora";
  EXPECT_EQ(err.str(),
            "raziduvo tune: q\"w\\en (20 iters)\n"
            "  data     /data/chats\n"
            "  adapters " +
                adapters.string() +
                "\n"
                "  Loading pretrained model\n"
                "  iter    1/20  VAL loss 2.041\n"
                "  iter   10/20  train loss 2.345\n"
                "  iter   10/20  * safetensors checkpoint written\n"
                "  iter   20/20  * safetensors checkpoint written\n"
                "  \n"
                "  a warning on standard error\n"
                "raziduvo tune: done \u2014 2 checkpoints in " +
                adapters.string() + "\n");
  EXPECT_EQ(read(log_),
            "[Raziduvo \u2014 fine-tune started][qwen: 20 iters, LoRA]\n"
            "[Raziduvo \u2014 safetensors update in progress][qwen: checkpoint at iter 10/20]\n"
            "[Raziduvo \u2014 safetensors update in progress][qwen: checkpoint at iter 20/20]\n"
            "[Raziduvo \u2014 fine-tune complete][qwen: 2 safetensors checkpoints in 2_test]\n");
  EXPECT_TRUE(fs::exists(adapters / "0000020_adapters.safetensors"));

  // The trainer got the canned recipe: its sidecar beside the adapters, the fixed parameters.
  const auto rec = nlohmann::json::parse(read(adapters / "standin.json"));
  const auto& argv = rec["argv"];
  const auto after = [&](const std::string& flag) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] == flag) return argv[i + 1].get<std::string>();
    }
    return std::string("(absent)");
  };
  EXPECT_EQ(after("--model"), given);
  EXPECT_EQ(after("--data"), "/data/chats");
  EXPECT_EQ(after("--adapter-path"), adapters.string());
  EXPECT_EQ(after("-c"), (adapters / "mlx.yaml").string());
  EXPECT_EQ(after("--iters"), "20");
  EXPECT_EQ(after("--batch-size"), "1");
  EXPECT_EQ(after("--num-layers"), "4");
  EXPECT_EQ(after("--save-every"), "10");
  EXPECT_EQ(after("--steps-per-report"), "2");
  EXPECT_EQ(after("--learning-rate"), "0.0002");
  EXPECT_EQ(after("--max-seq-length"), "2048");
}

TEST_F(TuneTest, CannedRecipeIsTheDefaultsWithTheFixedValues) {
  const auto r = canned::canned_recipe::recipe("m/x", "d", 7, "/t/x-lora");
  train::TrainRecipe want;
  want.model.id = "m/x";
  want.dataset.path = "d";
  want.params.max_steps = 7;
  want.params.num_layers = train::NumLayers{4};
  want.params.save_every = 10;
  want.params.steps_per_report = 2;
  want.run.adapter_dir = "/t/x-lora";
  EXPECT_EQ(r, want);
  EXPECT_EQ(r.params.batch_size, 1u);
  EXPECT_EQ(r.params.lora_rank, 16u);
  EXPECT_EQ(r.params.steps_per_eval, 200u);
  EXPECT_EQ(r.model.source, "on-device");
  EXPECT_EQ(r.dataset.eval_split, "valid");
}

TEST(TuneName, RunNameAndNarratedForms) {
  EXPECT_EQ(run_name("models/qwen/"), "qwen");
  EXPECT_EQ(run_name("qwen"), "qwen");
  EXPECT_EQ(run_name("a\\b"), "a\\b");
  EXPECT_EQ(run_name("/x/y///"), "y");
  EXPECT_EQ(adapter_dir_for("/t", "qwen"), fs::path("/t/qwen-lora"));
  std::ostringstream err;
  narrate::Narrator n{"m", 40, 0, &err};
  n.line("Iter 2: Train loss 1.25");
  n.line("");
  n.line("Iter 3: Val loss nan,");
  EXPECT_EQ(err.str(), "  iter    2/40  train loss 1.250\n  \n  iter    3/40  VAL loss nan\n");
  EXPECT_EQ(n.checkpoints, 0u);
}

struct Refusal {
  const char* name;
  bool standins;
  const char* exit_code;  // STANDIN_EXIT
  bool test_under_base;
  const char* quiet;  // STANDIN_QUIET
  std::string error;  // "" for success
  std::string notes;  // notifications after "started"
};

TEST_F(TuneTest, FailuresAndTheirNotifications) {
  const fs::path base = root_ / "1_base";
  const std::vector<Refusal> cases = {
      {"trainer exits 1", true, "1", false, nullptr, "mlx_lm.lora exited exit code: 1",
       "[Raziduvo \u2014 safetensors update in progress][m: checkpoint at iter 10/20]\n"
       "[Raziduvo \u2014 safetensors update in progress][m: checkpoint at iter 20/20]\n"
       "[Raziduvo \u2014 fine-tune FAILED][m: trainer exited exit code: 1]\n"},
      {"no trainer", false, nullptr, false, nullptr,
       "spawn mlx_lm.lora: No such file or directory (os error 2) (is mlx-lm installed?)", ""},
      {"test lane in base", true, nullptr, true, nullptr,
       "permission denied: never_mutate_base: writes to " + base.string() + " are forbidden", ""},
      {"no checkpoints", true, nullptr, false, "1", "",
       "[Raziduvo \u2014 fine-tune complete][m: 0 safetensors checkpoints in 2_test]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_);
    use_path(c.standins);
    testkit::ScopedEnv code("STANDIN_EXIT", c.exit_code);
    testkit::ScopedEnv quiet("STANDIN_QUIET", c.quiet);
    fs::remove_all(root_);
    if (c.test_under_base) {
      testkit::write_file(root_ / "raziduvo.toml", "enabled = true\n[lanes]\ntest = \"" +
                                                       (base / "inner").string() + "\"\n");
    }
    config::invalidate::invalidate();
    std::ostringstream err;
    auto r = run_tune("models/m", "d", 20, err);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_NE(err.str().find("raziduvo tune: done \u2014 0 checkpoints in "), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    }
    const std::string started =
        c.test_under_base ? "" : "[Raziduvo \u2014 fine-tune started][m: 20 iters, LoRA]\n";
    EXPECT_EQ(read(log_), started + c.notes);
    EXPECT_EQ(fs::exists(root_ / "2_test" / "m-lora"), !c.test_under_base);
  }
}

}  // namespace
}  // namespace vesk::raziduvo::ops::tune
