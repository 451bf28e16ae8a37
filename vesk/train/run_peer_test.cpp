// A training run with the server's own trainer mode: with no outside trainer on PATH the run
// uses `mlx-tarvo-server train` on a generated Qwen 3 checkpoint with the real tokenizer, its
// losses fall, and the record and events hold them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/shell.h"
#include "vesk/train/commands.h"
#include "vesk/train/run.h"
#include "vesk/train/test_env.h"

namespace vesk::train {
namespace {

namespace fs = std::filesystem;
using testing::TrainEnv;

// Builds one line of a chat data set. `q` is pasted into the JSON unescaped, so it must hold no
// quote, backslash or control character.
std::string chat(const std::string& q) {
  return R"({"messages":[{"role":"user","content":")" + q +
         R"("},{"role":"assistant","content":"Teal, always teal."}]})"
         "\n";
}

TEST(TrainRunOwnTrainer, TrainsWithTheServersTrainerMode) {
  TrainEnv env;
  const fs::path server = fs::path(QETA_BINARY_DIR) / "mlx-tarvo-server";
  if (!fs::exists(server)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  const fs::path model = env.home.path() / "tiny";
  if (!testkit::write_tiny_checkpoint(model)) GTEST_SKIP() << "the checkpoint generator is missing";
  const fs::path data = env.home.path() / "data";
  testkit::write_file(data / "train.jsonl", chat("Name a colour.") + chat("Pick a colour."));
  testkit::write_file(data / "valid.jsonl", chat("Say a colour."));
  const fs::path bin = env.home.path() / "bin";
  fs::create_directories(bin);
  // The link sits in a directory that goes on PATH, and the dry run is expected to print the
  // link's own path, not the path of the binary it points to.
  fs::create_symlink(server, bin / "mlx-tarvo-server");
  testkit::ScopedEnv path("PATH", testing::path_with(bin).c_str());

  TrainRecipe r;
  r.model.id = model.string();
  r.dataset.path = data.string();
  r.run.adapter_dir = (env.home.path() / "adapters").string();
  // With 8 steps, a report every 4 gives two train losses, at 4 and 8. Validation also happens at
  // step 1, so the same interval gives three values. The counts asserted further down depend on
  // these numbers.
  r.params.max_steps = 8;
  r.params.steps_per_eval = 4;
  r.params.steps_per_report = 4;
  r.params.save_every = 8;
  r.params.learning_rate = 0.01;
  r.params.lora_rank = 4;
  r.params.context_length = 64;

  std::ostringstream dry;
  ASSERT_TRUE(run::execute::print_dry(r, dry));
  EXPECT_NE(dry.str().find("  trainer: mlx-tarvo-server train (" +
                           (bin / "mlx-tarvo-server").string() + ")\n"),
            std::string::npos)
      << dry.str();

  std::ostringstream out;
  auto result = run::execute::real_run(r, out);
  ASSERT_TRUE(result) << result.error().message() << "\n" << out.str();
  const std::string text = out.str();
  EXPECT_NE(text.find("iter    1/8  val loss "), std::string::npos) << text;
  EXPECT_NE(text.find("iter    8/8  saved adapter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("train: lora dropout 0.05 is not applied; 0 is used\n"), std::string::npos)
      << text;
  EXPECT_TRUE(fs::exists(env.home.path() / "adapters" / "adapter_model.safetensors"));

  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(env.root / "runs")) dirs.push_back(e.path());
  // Stops the test here if the count is off, because `dirs[0]` is read next.
  ASSERT_EQ(dirs.size(), 1u);
  const auto done = nlohmann::json::parse(testkit::tomllib_json(dirs[0] / "run.toml"));
  EXPECT_EQ(done["status"], "completed");
  std::vector<double> val;
  std::vector<double> train;
  std::istringstream events(testkit::read_file(dirs[0] / "events.jsonl"));
  for (std::string line; std::getline(events, line);) {
    // Both kinds of event keep their value under `loss`, so `kind` decides the list. A loss that
    // was not finite is stored as null, and `get<double>` would throw on it.
    const auto e = nlohmann::json::parse(line);
    if (e["kind"] == "val_loss") val.push_back(e["loss"].get<double>());
    if (e["kind"] == "report") train.push_back(e["loss"].get<double>());
  }
  // The sizes are asserted before `front` and `back`, which are undefined on an empty vector.
  ASSERT_EQ(val.size(), 3u);
  ASSERT_EQ(train.size(), 2u);
  // Compares only the last value with the first, so a rise at the middle evaluation does not fail
  // the test.
  EXPECT_LT(val.back(), val.front());
  EXPECT_LT(train.back(), train.front());
  // The record keeps the loss as a 32-bit float while the event holds a short decimal. The event's
  // value is therefore narrowed to float and widened again before the exact comparison.
  EXPECT_EQ(done["final_val_loss"].get<double>(),
            static_cast<double>(static_cast<float>(val.back())));
}

}  // namespace
}  // namespace vesk::train
