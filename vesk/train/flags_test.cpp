/*
 * Runs the trainer launch code on small recipes and compares exact results: error texts, schedule
 * values, expanded keys, argument vectors, the sidecar and the program picked from PATH. Tables
 * carry most of the cases, and their rows change a fresh recipe from runnable() or set PATH anew,
 * so no row leans on the one before. Sidecars are written to disk and read back through a Python
 * YAML reader, which checks the value types the reader sees and not just the text. Tests that
 * touch files or the environment build a TrainEnv first, because their paths hang off it.
 */
#include "vesk/train/flags.h"

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/shell.h"
#include "vesk/train/paths.h"
#include "vesk/train/run.h"
#include "vesk/train/test_env.h"

namespace vesk::train {
namespace {

namespace fs = std::filesystem;
using testing::TrainEnv;

// Sets only a model id and a dataset path, the two things flags::argv::build refuses to go
// without. Everything else stays at the recipe defaults, so the expected texts below also pin
// those defaults.
TrainRecipe runnable() {
  TrainRecipe r;
  r.model.id = "org/model";
  r.dataset.path = "/data/set";
  return r;
}

// Each row breaks or alters one setting and gives the full message check must return. Near misses
// show that matching is exact and case-sensitive: "LoRA", "Cosine" and "AdamW" are refused
// although their lower-case forms are accepted. Setting epochs = 3 passes because only use_epochs
// is refused.
TEST(TrainValidation, RulesInOrderNameTheFirstFault) {
  using Mut = void (*)(TrainRecipe&);
  struct Case {
    Mut mutate;
    const char* message;  // empty: passes
  };
  const Case cases[] = {
      {[](TrainRecipe& r) { r.model.method = "full"; },
       "train recipe: model.method cannot be honored (\"full\" is not supported (use lora or dora))"},
      {[](TrainRecipe& r) { r.model.method = "LoRA"; },
       "train recipe: model.method cannot be honored (must be lora|dora, got \"LoRA\")"},
      {[](TrainRecipe& r) { r.model.method = "dora"; }, ""},
      {[](TrainRecipe& r) { r.model.source = "hf"; },
       "train recipe: model.source cannot be honored (must be on-device|huggingface, got hf)"},
      {[](TrainRecipe& r) { r.model.source = "huggingface"; }, ""},
      {[](TrainRecipe& r) { r.dataset.train_split = "training"; },
       "train recipe: dataset.train_split cannot be honored (mlx_lm.lora hardcodes train.jsonl; "
       "keep train_split=\"train\")"},
      {[](TrainRecipe& r) { r.dataset.eval_split = "test"; },
       "train recipe: dataset.eval_split cannot be honored (mlx_lm.lora hardcodes valid.jsonl; "
       "keep eval_split=\"valid\")"},
      {[](TrainRecipe& r) { r.dataset.target_format = "alpaca"; },
       "train recipe: dataset.target_format cannot be honored (must be chat-jsonl (mlx_lm "
       "ChatDataset))"},
      {[](TrainRecipe& r) { r.dataset.target_format = "mlx-chat"; }, ""},
      {[](TrainRecipe& r) { r.dataset.split_start = 0.0; },
       "train recipe: dataset.split_start cannot be honored (no --split-start / YAML key in "
       "mlx_lm 0.31.3)"},
      {[](TrainRecipe& r) { r.dataset.split_end = 0.5; },
       "train recipe: dataset.split_end cannot be honored (no --split-end / YAML key in mlx_lm "
       "0.31.3)"},
      {[](TrainRecipe& r) { r.dataset.streaming = true; },
       "train recipe: dataset.streaming cannot be honored (no --streaming flag in mlx_lm 0.31.3; "
       "keep streaming=false)"},
      {[](TrainRecipe& r) { r.params.use_epochs = true; },
       "train recipe: params.use_epochs cannot be honored (no --epochs flag in mlx_lm 0.31.3; keep "
       "use_epochs=false)"},
      {[](TrainRecipe& r) { r.params.epochs = 3; }, ""},
      {[](TrainRecipe& r) { r.params.packing = true; },
       "train recipe: params.packing cannot be honored (packing is Unsloth-only; keep "
       "packing=false)"},
      {[](TrainRecipe& r) { r.params.lora_variant = "dora"; },
       "train recipe: params.lora_variant cannot be honored (only \"lora\" maps to mlx; got "
       "\"dora\")"},
      {[](TrainRecipe& r) { r.params.loftq = true; },
       "train recipe: params.loftq cannot be honored (loftq is Unsloth-only; keep loftq=false)"},
      {[](TrainRecipe& r) { r.params.lora_rank = 0; },
       "train recipe: params.lora_rank cannot be honored (must be > 0)"},
      {[](TrainRecipe& r) { r.params.lora_keys.clear(); },
       "train recipe: params.lora_keys cannot be honored (cannot be empty (mlx would LoRA "
       "embeddings too))"},
      {[](TrainRecipe& r) { r.params.optimizer = "AdamW"; },
       "train recipe: params.optimizer cannot be honored (must be one of [\"adam\", \"adamw\", "
       "\"muon\", \"sgd\", \"adafactor\"], got \"AdamW\")"},
      {[](TrainRecipe& r) { r.params.steps_per_eval = 0; },
       "train recipe: params.steps_per_eval cannot be honored (must be > 0 (mlx modulo-by-zero "
       "crash))"},
      {[](TrainRecipe& r) { r.params.save_every = 0; },
       "train recipe: params.save_every cannot be honored (must be > 0 when set (mlx "
       "modulo-by-zero crash))"},
      {[](TrainRecipe& r) { r.params.save_every = 5; }, ""},
      {[](TrainRecipe& r) { r.params.lr_schedule = "Cosine"; },
       "train recipe: params.lr_schedule cannot be honored (must be linear|cosine|constant, got "
       "\"Cosine\")"},
      // Several faults: only the first in rule order is named.
      {[](TrainRecipe& r) {
         // The later rule is broken first here, so the expected model.method message proves that
         // the order of the rules decides and not the order in which the fields were set.
         r.params.optimizer = "bad";
         r.model.method = "x";
       },
       "train recipe: model.method cannot be honored (must be lora|dora, got \"x\")"},
  };
  for (const auto& c : cases) {
    // A new recipe for each row keeps an earlier mutation from causing the failure a later row
    // expects.
    TrainRecipe r = runnable();
    c.mutate(r);
    auto got = flags::reject::check(r);
    SCOPED_TRACE(c.message);
    if (*c.message == '\0') {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got) << got.error().message();
    } else {
      // This has to be an ASSERT: the next two lines read error(), which makes sense only on a
      // failed result. A failure here ends the whole test and the remaining rows do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), Error::Kind::Cli);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(TrainValidation, ScheduleRows) {
  using recipe::lr_schedule::build;
  using S = recipe::lr_schedule::MlxLrSchedule;
  struct Case {
    const char* name;
    std::uint32_t warmup;
    // An empty value means that no schedule is built, as for "constant" with zero warmup and for
    // an unknown name. Zero warmup on a real schedule shows up as an empty warmup field, not as 0.
    std::optional<S> want;
  };
  const Case cases[] = {
      {"constant", 0, std::nullopt},
      {"constant", 100, S{"linear_schedule", {0.0002, 0.0002, 60.0}, 100u, std::nullopt}},
      {"linear", 0, S{"linear_schedule", {0.0002, 0.0, 60.0}, std::nullopt, std::nullopt}},
      {"linear", 7, S{"linear_schedule", {0.0002, 0.0, 60.0}, 7u, std::nullopt}},
      {"cosine", 0, S{"cosine_decay", {0.0002, 60.0, 0.0}, std::nullopt, std::nullopt}},
      {"cosine", 9, S{"cosine_decay", {0.0002, 60.0, 0.0}, 9u, std::nullopt}},
      {"Cosine", 9, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.warmup));
    // Exact comparison of doubles works because the rate is passed through unchanged and 60
    // converts to 60.0 without rounding.
    EXPECT_EQ(build(c.name, 0.0002, 60, c.warmup), c.want);
  }
}

TEST(TrainValidation, KeyExpansionAndScale) {
  // A bare "q_proj" gains its "self_attn." prefix, while names already holding a dot come back as
  // given. Order is kept and duplicates are not merged: "q_proj" given twice yields two entries.
  auto e = flags::lora::expand({"q_proj", "self_attn.v_proj", "model.embed_tokens", "q_proj"});
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (std::vector<std::string>{"self_attn.q_proj", "self_attn.v_proj",
                                          "model.embed_tokens", "self_attn.q_proj"}));
  auto all = flags::lora::expand(recipe::params::default_lora_keys());
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"self_attn.q_proj", "self_attn.k_proj",
                                            "self_attn.v_proj", "self_attn.o_proj",
                                            "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}));
  // One unknown bare name fails the whole list, even after a good one. "embed_tokens" is refused
  // here although "model.embed_tokens" passed above, so the full dotted path is the way to name a
  // module outside the known seven.
  auto bad = flags::lora::expand({"q_proj", "embed_tokens"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "train recipe: params.lora_keys unknown key \"embed_tokens\" (expected q/k/v/o_proj "
            "or gate/up/down_proj)");
  // expand refuses an empty list itself and does not count on check having run before it. The
  // wording differs from check's message for the same fault.
  auto none = flags::lora::expand({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "train recipe: params.lora_keys cannot be empty (mlx would LoRA embeddings too)");
  // The scale is alpha divided by rank, 32 / 16 = 2.0. A rank of zero is an error, so no infinite
  // scale can reach the sidecar.
  EXPECT_EQ(flags::lora::lora_scale(32, 16).value(), 2.0);
  EXPECT_EQ(flags::lora::lora_scale(32, 0).error().message(),
            "train recipe: params.lora_rank must be > 0 (scale = lora_alpha / lora_rank)");
}

// What Debian's YAML reader makes of the sidecar, as JSON.
nlohmann::json pyyaml(const fs::path& p) {
  // The path travels as a quoted argument and is read from sys.argv, so spaces or quotes in it
  // cannot alter the Python code.
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 -c 'import yaml,json,sys; print(json.dumps(yaml.safe_load(open(sys.argv[1]))))' " +
      testkit::shell_quote(p.string()));
  // With exceptions turned off, output that is not JSON gives a discarded value. Callers see that
  // as "not an object" and the test fails with a message instead of throwing.
  return nlohmann::json::parse(out, nullptr, false);
}

// Compares the whole dry-run printout, so a change to a default, to the flag order or to the
// spacing shows up here. The dry run still writes its sidecar, under "dry-run" in the root, and
// that file is then parsed.
TEST(TrainInvocation, DefaultRecipeDryRunGoldenAndSidecar) {
  TrainEnv env;
  TrainRecipe r = runnable();
  // The space makes the printed command quote this argument as '/data/my set'. The path without a
  // space in the second run would not show that.
  r.dataset.path = "/data/my set";
  // The printed "trainer: none" depends on this PATH. Even so, the argv line starts with
  // mlx_lm.lora, the name build puts in Launch::program.
  testkit::ScopedEnv bare("PATH", testing::path_with(std::nullopt).c_str());
  std::ostringstream out;
  ASSERT_TRUE(run::execute::print_dry(r, out));
  const std::string yaml = (env.root / "dry-run" / "mlx.yaml").string();
  const std::string adapter = (env.staging / "2_test" / "train-lora").string();
  EXPECT_EQ(out.str(),
            "train run --dry-run\n"
            "  trainer: none\n"
            "  argv: mlx_lm.lora --train --model org/model --data '/data/my set' --fine-tune-type "
            "lora --optimizer adamw --iters 60 --max-seq-length 2048 --learning-rate 0.0002 "
            "--batch-size 1 --grad-accumulation-steps 1 --steps-per-eval 200 --seed 3407 "
            "--adapter-path " +
                adapter + " -c " + yaml +
                "\n"
                "  yaml: " +
                yaml +
                "\n"
                "  env:  HF_TOKEN=unset\n");
  const auto doc = pyyaml(yaml);
  ASSERT_TRUE(doc.is_object()) << testkit::read_file(yaml);
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"lora_parameters": {"rank": 16, "dropout": 0.05,
      "scale": 2.0, "keys": ["self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
      "self_attn.o_proj", "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"]}})"));
  // The JSON comparison above treats 2 and 2.0 as equal, so the number types need checks of their
  // own: the scale must be read as a float and the rank as an integer.
  EXPECT_TRUE(doc["lora_parameters"]["scale"].is_number_float());
  EXPECT_TRUE(doc["lora_parameters"]["rank"].is_number_integer());
  // Nothing of a real run is made.
  EXPECT_FALSE(fs::exists(env.root / "runs"));

  // The printout may say only whether the token is set. The second search makes sure its value
  // appears nowhere in the output.
  testkit::ScopedEnv token("HF_TOKEN", "secret-value");
  std::ostringstream again;
  ASSERT_TRUE(run::execute::print_dry(runnable(), again));
  EXPECT_NE(again.str().find("  env:  HF_TOKEN=set\n"), std::string::npos);
  EXPECT_EQ(again.str().find("secret-value"), std::string::npos);
}

// Sets the optional fields to see which flags they add, then clears some to see them go, and
// finally runs recipes that must fail at different stages of build.
TEST(TrainInvocation, OptionalRowsScheduleAndFailures) {
  TrainEnv env;
  TrainRecipe r = runnable();
  // With no path, the data argument falls back to the dataset id, which is checked below as
  // args[4].
  r.dataset.path.clear();
  r.dataset.id = "ds-id";
  r.run.adapter_dir = "/out/my adapters";
  // Small enough that common formatting would print 1e-05. The argument vector must hold "0.00001"
  // instead.
  r.params.learning_rate = 0.00001;
  r.params.num_layers = NumLayers{-1};
  r.params.steps_per_report = 2;
  r.params.project = "proj";
  r.params.mask_prompt = true;
  r.params.grad_checkpointing = true;
  r.params.lr_schedule = "constant";
  r.params.warmup_steps = 100;
  // Neither "a" nor "b" exists yet, so build has to create both before it can write the sidecar.
  const fs::path yaml = env.root / "a" / "b" / "mlx.yaml";
  auto l = flags::argv::build(r, yaml);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->program, "mlx_lm.lora");
  EXPECT_EQ(l->yaml_path, yaml);
  // The fixed part is 27 entries: --train alone plus 13 flag and value pairs, ending with -c and
  // the sidecar path. The optional part adds 8: three pairs (layers, report interval, project) and
  // two bare switches. The fixed indexes used below hold only while this layout does.
  ASSERT_EQ(l->args.size(), 27u + 8u);
  EXPECT_EQ(l->args[4], "ds-id");
  EXPECT_EQ(l->args[14], "0.00001");
  // Arguments are stored raw, with the space and without quotes. Quoting belongs to the dry-run
  // printout alone.
  EXPECT_EQ(l->args[24], "/out/my adapters");
  EXPECT_EQ(std::vector<std::string>(l->args.begin() + 27, l->args.end()),
            (std::vector<std::string>{"--num-layers", "-1", "--steps-per-report", "2",
                                      "--project-name", "proj", "--mask-prompt",
                                      "--grad-checkpoint"}));
  const auto doc = pyyaml(yaml);
  // PyYAML reads a number such as 1e-05, without a decimal point, as a string. A match with the
  // JSON numbers therefore also proves that the rate was written in a form the reader takes as a
  // number.
  EXPECT_EQ(doc["lr_schedule"], nlohmann::json::parse(R"({"name": "linear_schedule",
      "arguments": [0.00001, 0.00001, 60.0], "warmup": 100})"));
  // The step count must keep its fraction, 60.0, in the sidecar. The comparison above would also
  // accept the integer 60.
  EXPECT_TRUE(doc["lr_schedule"]["arguments"][2].is_number_float());

  // On the command line a whole number loses its fraction, unlike in the sidecar.
  EXPECT_EQ(flags::argv::plain_decimal(1.0), "1");
  EXPECT_EQ(flags::argv::plain_decimal(0.0002), "0.0002");
  // An empty project name counts as not set: the flag is left out and not passed with an empty
  // value.
  r.params.project = "";
  r.params.num_layers.reset();
  r.params.save_every.reset();
  auto plain = flags::argv::build(r, yaml);
  ASSERT_TRUE(plain);
  EXPECT_EQ(std::find(plain->args.begin(), plain->args.end(), "--project-name"), plain->args.end());
  EXPECT_EQ(std::find(plain->args.begin(), plain->args.end(), "--save-every"), plain->args.end());

  struct Fail {
    const char* name;
    void (*mutate)(TrainRecipe&);
    const char* message;
    // Tells how far build got. False means it failed before touching the disk. True is the bad
    // key: check looks only for an empty key list, so an unknown name is found while the sidecar
    // is being made, after its directory was created.
    bool dir_made;
  };
  const Fail fails[] = {
      {"validation before model", [](TrainRecipe& x) { x.model.id.clear(); x.model.method = "full"; },
       "train recipe: model.method cannot be honored (\"full\" is not supported (use lora or dora))", false},
      {"empty model", [](TrainRecipe& x) { x.model.id.clear(); },
       "model.id is empty — set it in the recipe", false},
      {"no data", [](TrainRecipe& x) { x.dataset = {}; }, "dataset.path and dataset.id are both empty",
       false},
      {"bad key", [](TrainRecipe& x) { x.params.lora_keys = {"embed"}; },
       "train recipe: params.lora_keys unknown key \"embed\" (expected q/k/v/o_proj or gate/up/down_proj)",
       true},
  };
  for (const auto& f : fails) {
    SCOPED_TRACE(f.name);
    // Each row has a directory of its own, so its existence says something about this row only.
    const fs::path dir = env.root / f.name;
    TrainRecipe x = runnable();
    f.mutate(x);
    auto got = flags::argv::build(x, dir / "mlx.yaml");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), f.message);
    EXPECT_EQ(fs::exists(dir), f.dir_made);
    // No sidecar is left behind by a failed build, even where the directory was made.
    EXPECT_FALSE(fs::exists(dir / "mlx.yaml"));
  }
}

// Three directories offer a file, a directory and a file with an extra suffix. Only the first
// counts. In the second row the directory of that name comes earlier on PATH and must be skipped
// without ending the search.
TEST(TrainInvocation, TrainerFoundOnPathByExactName) {
  TrainEnv env;
  const fs::path with_file = env.home.path() / "a";
  const fs::path with_dir = env.home.path() / "b";
  const fs::path with_ext = env.home.path() / "c";
  testkit::write_file(with_file / "mlx_lm.lora", "");
  fs::create_directories(with_dir / "mlx_lm.lora");
  testkit::write_file(with_ext / "mlx_lm.lora.exe", "");
  struct Case {
    std::string path;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {with_dir.string() + ":" + with_ext.string(), std::nullopt},
      {with_dir.string() + ":" + with_file.string(), with_file / "mlx_lm.lora"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testkit::ScopedEnv path("PATH", c.path.c_str());
    EXPECT_EQ(which_bin::lora_bin(), c.want);
    EXPECT_EQ(which_bin::lora_on_path(), c.want.has_value());
  }
}

// The outside trainer and fuse when they are on PATH, else the server's own modes of the jobs.
TEST(TrainInvocation, OutsideProgramsFirstThenTheServersOwnModes) {
  TrainEnv env;
  const fs::path outside = env.home.path() / "outside";
  const fs::path own = env.home.path() / "own";
  testkit::write_file(outside / "mlx_lm.lora", "");
  testkit::write_file(outside / "mlx_lm.fuse", "");
  testkit::write_file(own / "mlx-tarvo-server", "");
  const std::string server = (own / "mlx-tarvo-server").string();
  struct Case {
    std::string path;
    std::string job;
    std::string program;
    std::vector<std::string> lead;
    std::string described;
  };
  const Case cases[] = {
      {outside.string() + ":" + own.string(),
       "mlx_lm.lora",
       (outside / "mlx_lm.lora").string(),
       {},
       "mlx_lm.lora (" + (outside / "mlx_lm.lora").string() + ")"},
      {own.string(), "mlx_lm.lora", server, {"train"}, "mlx-tarvo-server train (" + server + ")"},
      {own.string(), "mlx_lm.fuse", server, {"fuse"}, "mlx-tarvo-server fuse (" + server + ")"},
      {outside.string(),
       "mlx_lm.fuse",
       (outside / "mlx_lm.fuse").string(),
       {},
       "mlx_lm.fuse (" + (outside / "mlx_lm.fuse").string() + ")"},
      {"/usr/bin:/bin", "mlx_lm.lora", "mlx_lm.lora", {}, "none"},
      {own.string(), "python3", "python3", {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.job);
    testkit::ScopedEnv path("PATH", c.path.c_str());
    const which_bin::Program p = which_bin::resolve(c.job);
    // Compares the found location when there is one and the bare program name otherwise, so one
    // column serves both kinds of row.
    EXPECT_EQ(p.path ? p.path->string() : p.program, c.program);
    EXPECT_EQ(p.lead, c.lead);
    EXPECT_EQ(which_bin::describe(p), c.described);
  }
}

}  // namespace
}  // namespace vesk::train
