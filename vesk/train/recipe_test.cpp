/*
 * Checks the training paths and the recipe's way from TOML text to struct and back. The file tests
 * write input under a temporary training environment, load it, and compare either the struct or
 * the exact text that saving gives. Written files are also parsed by a second TOML reader, so the
 * writer is not judged by its own reader alone. Failure cases tell apart files that cannot be
 * read, which give Cli errors, from text that does not parse, which gives Config errors.
 */
#include "vesk/train/recipe.h"

#include <gtest/gtest.h>

#include "testkit/shell.h"
#include "vesk/train/paths.h"
#include "vesk/train/test_env.h"

namespace vesk::train {
namespace {

namespace fs = std::filesystem;
using testing::TrainEnv;

// Compared byte for byte with saved files, so key order, blank lines and the broken-up `lora_keys`
// list all count. The two split bounds and the five optional params are absent because they are
// unset by default.
constexpr const char* kDefaultToml = R"([model]
id = ""
source = "on-device"
method = "lora"

[dataset]
id = ""
path = ""
source = "local"
train_split = "train"
eval_split = "valid"
target_format = "chat-jsonl"
streaming = false

[params]
max_steps = 60
use_epochs = false
context_length = 2048
learning_rate = 0.0002
batch_size = 1
grad_accumulation = 1
lora_rank = 16
lora_alpha = 32
lora_dropout = 0.05
lora_keys = [
    "q_proj",
    "k_proj",
    "v_proj",
    "o_proj",
    "gate_proj",
    "up_proj",
    "down_proj",
]
optimizer = "adamw"
mask_prompt = false
steps_per_eval = 200
seed = 3407
lr_schedule = "constant"
warmup_steps = 0
grad_checkpointing = false
packing = false
lora_variant = "lora"
loftq = false

[run]
adapter_dir = ""
)";

TEST(TrainPaths, RootFromTheVariableOrTheHome) {
  TrainEnv env;
  EXPECT_EQ(paths::recipe_path(), env.root / "recipe.toml");
  EXPECT_EQ(paths::run_dir("20250101-000000"), env.root / "runs" / "20250101-000000");
  EXPECT_EQ(paths::datasets_dir(), env.root / "datasets");
  EXPECT_EQ(paths::dry_run_dir(), env.root / "dry-run");
  // Lies under the staging directory, not the training root, unlike the paths above.
  EXPECT_EQ(paths::default_adapter_dir(), env.staging / "2_test" / "train-lora");
  EXPECT_EQ(RunSection{}.resolved_adapter_dir(), env.staging / "2_test" / "train-lora");
  // A relative directory stays relative; it is not joined to any root.
  EXPECT_EQ(RunSection{"rel/dir"}.resolved_adapter_dir(), fs::path("rel/dir"));
  // Shadows the variable for the rest of the test: set but empty has to act like unset and fall
  // back to the home directory.
  testkit::ScopedEnv empty("VESK_TRAIN_ROOT", "");
  EXPECT_EQ(paths::train_root(), env.home.path() / ".vesk" / "train");
  // Asking for the root must not have created it.
  EXPECT_FALSE(fs::exists(env.home.path() / ".vesk" / "train"));
}

TEST(TrainRecipeFile, GoldensReadBackByPythonTomllib) {
  TrainEnv env;
  struct Case {
    const char* name;
    const char* input;
    std::string expected;
  };
  std::string lone_model = kDefaultToml;
  // `find` stops at the first `id = ""`, the one under [model]; the equal line under [dataset]
  // stays. 7 is the length of the replaced text.
  lone_model.replace(lone_model.find("id = \"\""), 7, "id = \"org/m\"");
  // The last three inputs differ in form but mean the same recipe, so they share one expected
  // text; unknown keys and tables are dropped without an error.
  const Case cases[] = {
      {"empty", "", kDefaultToml},
      {"lone model table", "[model]\nid = \"org/m\"\n", lone_model},
      {"extra keys dropped", "top = 1\n[model]\nid = \"org/m\"\nextra = 2\n[other]\nx = 1\n",
       lone_model},
      {"inline table", "model = { id = \"org/m\" }\n", lone_model},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = env.root / "in.toml";
    testkit::write_file(in, c.input);
    auto r = recipe::io::load(in);
    ASSERT_TRUE(r) << r.error().display();
    // This test does not create `sub`, so saving has to make the parent directory; later rounds
    // replace the file of the round before.
    const fs::path out = env.root / "sub" / "out.toml";
    ASSERT_TRUE(recipe::io::save(out, *r));
    EXPECT_EQ(testkit::read_file(out), c.expected);
    const std::string json = testkit::tomllib_json(out);
    EXPECT_NE(json.find("\"lora_keys\": [\"q_proj\", \"k_proj\", \"v_proj\", \"o_proj\", "
                        "\"gate_proj\", \"up_proj\", \"down_proj\"]"),
              std::string::npos)
        << json;
    // Guards the number's form: 0.0002 must not turn into an exponent or a longer decimal on the
    // way through.
    EXPECT_NE(json.find("\"learning_rate\": 0.0002"), std::string::npos) << json;
  }
}

TEST(TrainRecipeFile, SplitsAndOptionalParamsWrittenOnlyWhenSet) {
  TrainEnv env;
  const fs::path in = env.root / "r.toml";
  // Mixes forms on purpose: an integer for a floating-point bound and upper-case text for the
  // layer count.
  testkit::write_file(in,
                      "[dataset]\nsplit_start = 0.25\nsplit_end = 1\n[params]\nnum_layers = "
                      "\"ALL\"\nproject = \"p\"\nsave_every = 5\nepochs = 3\nlora_keys = "
                      "[\"q_proj\"]\n");
  auto r = recipe::io::load(in);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->dataset.split_start, 0.25);
  EXPECT_EQ(r->dataset.split_end, 1.0);
  ASSERT_TRUE(r->params.num_layers);
  EXPECT_EQ(r->params.num_layers->count, -1);
  // Saves over the file that was just loaded, so the checks below see the normalised text in place
  // of the input.
  ASSERT_TRUE(recipe::io::save(in, *r));
  const std::string text = testkit::read_file(in);
  // The neighbouring lines are part of the searched text, which pins where the optional keys
  // appear as well as their values.
  EXPECT_NE(text.find("target_format = \"chat-jsonl\"\nsplit_start = 0.25\nsplit_end = 1.0\n"
                      "streaming = false\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[params]\nproject = \"p\"\nmax_steps = 60\nuse_epochs = false\nepochs = 3\n"),
            std::string::npos)
      << text;
  // A list of one stays on a single line, while the default list of seven is broken over several.
  EXPECT_NE(text.find("lora_keys = [\"q_proj\"]\n"), std::string::npos);
  EXPECT_NE(text.find("num_layers = -1\nseed = 3407\nsave_every = 5\nlr_schedule"),
            std::string::npos)
      << text;
  const std::string json = testkit::tomllib_json(in);
  EXPECT_NE(json.find("\"num_layers\": -1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"split_end\": 1.0"), std::string::npos) << json;
}

TEST(TrainRecipeFile, NumLayersForms) {
  struct Case {
    const char* value;
    std::optional<std::int32_t> count;
    const char* error;
  };
  // A row has either a count or an error. Zero and negative counts pass; quoted digits, a trailing
  // space, a float, a boolean and 2147483648, one above the 32-bit maximum, do not.
  const Case cases[] = {
      {"\"ALL\"", -1, nullptr},
      {"\"All\"", -1, nullptr},
      {"0", 0, nullptr},
      {"-3", -3, nullptr},
      {"-5", -5, nullptr},
      {"\"all \"", std::nullopt, "num_layers must be a positive integer, -1, or \"all\", got \"all \""},
      {"\"8\"", std::nullopt, "num_layers must be a positive integer, -1, or \"all\", got \"8\""},
      {"8.0", std::nullopt, "data did not match any variant of untagged enum Raw"},
      {"true", std::nullopt, "data did not match any variant of untagged enum Raw"},
      {"2147483648", std::nullopt, "data did not match any variant of untagged enum Raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = recipe::io::from_toml(std::string("[params]\nnum_layers = ") + c.value + "\n");
    if (c.count) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(r->params.num_layers);
      EXPECT_EQ(r->params.num_layers->count, *c.count);
    } else {
      ASSERT_FALSE(r);
      // Searched rather than compared, as the reader's text also carries the position.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(TrainRecipeFile, ReadErrorsAndMissingFiles) {
  TrainEnv env;
  // Missing: load refuses, load_or_default gives the defaults and creates nothing.
  const fs::path missing = env.root / "no" / "dir" / "recipe.toml";
  auto strict = recipe::io::load(missing);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), Error::Kind::Cli);
  EXPECT_TRUE(strict.error().message().starts_with("read " + missing.string() + ": "));
  auto lenient = recipe::io::load_or_default(missing);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(*lenient, TrainRecipe{});
  // The lenient load must not leave directories behind either.
  EXPECT_FALSE(fs::exists(env.root / "no"));

  struct Case {
    const char* name;
    const char* text;
    const char* needle;
  };
  // The needles are short pieces of the reader's text. In `id = 5` the value starts at column 6,
  // and 4294967296 is one above the largest 32-bit unsigned number.
  const Case cases[] = {
      {"broken syntax", "[model\nid = 1\n", "line 1"},
      {"number for a string", "[model]\nid = 5\n", "line 2, column 6"},
      {"string for a boolean", "[dataset]\nstreaming = \"yes\"\n", "invalid type"},
      {"section as a value", "model = 3\n", "invalid type"},
      {"negative max_steps", "[params]\nmax_steps = -1\n", "-1"},
      {"max_steps above u32", "[params]\nmax_steps = 4294967296\n", "4294967296"},
      {"duplicate key", "[model]\nid = \"a\"\nid = \"b\"\n", "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = env.root / "bad.toml";
    testkit::write_file(p, c.text);
    // The lenient loader is the telling one here: a file that exists but is broken must not yield
    // defaults.
    auto r = recipe::io::load_or_default(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Config);
    EXPECT_TRUE(r.error().message().starts_with(p.string() + ": ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.needle), std::string::npos) << r.error().message();
    EXPECT_EQ(testkit::read_file(p), c.text);  // never replaced by the defaults
  }
  const fs::path latin = env.root / "latin.toml";
  // A lone 0xE9 byte is Latin-1, not UTF-8. It is refused while reading, before any parsing, hence
  // Cli rather than Config.
  testkit::write_file(latin, "[model]\nid = \"\xe9\"\n");
  auto r = recipe::io::load_or_default(latin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Cli);
  EXPECT_TRUE(r.error().message().starts_with("read "));
}

TEST(TrainRecipeFile, ParamsDefaults) {
  auto r = recipe::io::from_toml("[params]\n");
  ASSERT_TRUE(r);
  const ParamsSection& p = r->params;
  // An empty table equals the default struct; the literals below then pin the defaults themselves,
  // which this comparison alone would not notice changing.
  EXPECT_EQ(p, ParamsSection{});
  EXPECT_EQ(p.max_steps, 60u);
  EXPECT_EQ(p.context_length, 2048u);
  EXPECT_EQ(p.learning_rate, 0.0002);
  EXPECT_EQ(p.lora_rank, 16u);
  EXPECT_EQ(p.lora_alpha, 32u);
  EXPECT_EQ(p.lora_dropout, 0.05);
  EXPECT_EQ(p.optimizer, "adamw");
  EXPECT_EQ(p.steps_per_eval, 200u);
  EXPECT_EQ(p.seed, 3407u);
  EXPECT_EQ(p.lr_schedule, "constant");
  EXPECT_FALSE(p.project || p.epochs || p.num_layers || p.save_every || p.steps_per_report);
}

}  // namespace
}  // namespace vesk::train
