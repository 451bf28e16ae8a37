// From a recipe to a run of the outside trainer: the validation that refuses what the trainer
// cannot honour, the learning-rate schedule, the LoRA keys, the argument vector and the YAML
// sidecar `mlx.yaml`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/train/recipe.h"
#include "vesk/util/error.h"

namespace vesk::train {

namespace flags::reject {
// "train recipe: {field} cannot be honored ({reason})".
Error err(const std::string& field, const std::string& reason);
// The recipe rules in order; the first that fails is the error.
Result<void> check(const TrainRecipe& recipe);
Result<void> check_params(const TrainRecipe& recipe);
}  // namespace flags::reject

namespace recipe::lr_schedule {
struct MlxLrSchedule {
  std::string name;
  std::vector<double> arguments;
  std::optional<std::uint32_t> warmup;
  std::optional<double> warmup_init;
  bool operator==(const MlxLrSchedule&) const = default;
};
// "constant" with warmup, "linear" and "cosine" map onto the trainer's schedules; "constant"
// without warmup and any other name give none.
std::optional<MlxLrSchedule> build(const std::string& name, double lr, std::uint32_t steps,
                                   std::uint32_t warmup_steps);
}  // namespace recipe::lr_schedule

namespace flags::lora {
Result<std::string> expand_one(const std::string& key);
Result<std::vector<std::string>> expand(const std::vector<std::string>& keys);
Result<double> lora_scale(std::uint32_t alpha, std::uint32_t rank);
}  // namespace flags::lora

namespace flags::yaml {
// The sidecar's text.
Result<std::string> body(const TrainRecipe& recipe);
// Creates the parent directories and writes the sidecar (a plain write).
Result<void> write(const std::filesystem::path& path, const TrainRecipe& recipe);
}  // namespace flags::yaml

namespace flags::argv {
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path yaml_path;
};

// The shortest decimal text that reads back as `v`, never with an exponent ("0.0002", "1").
std::string plain_decimal(double v);

Result<std::string> require(const std::string& text, const std::string& message);
Result<std::string> data_arg(const DatasetSection& dataset);
void push_opt(std::vector<std::string>& args, const std::string& flag,
              std::optional<std::uint32_t> value);
// Validates, assembles the argument vector and writes the sidecar at `yaml_path` last.
Result<Launch> build(const TrainRecipe& recipe, const std::filesystem::path& yaml_path);
}  // namespace flags::argv

namespace which_bin {
// A file (links followed; a directory does not count).
bool is_executable(const std::filesystem::path& path);
// The first PATH directory holding `name`, joined with it.
std::optional<std::filesystem::path> on_path(const std::string& name);
// The first PATH directory holding "mlx_lm.lora".
std::optional<std::filesystem::path> lora_bin();
bool lora_on_path();

// The program a launch of the outside trainer or fuse runs: that program when it is on PATH,
// else the local server's own mode of the same job, found on PATH as the server is.
struct Program {
  std::string program;                        // what is executed
  std::vector<std::string> lead;              // the arguments put before the launch's own
  std::string name;                           // how messages name it
  std::optional<std::filesystem::path> path;  // where it was found; none: not found
};
// For "mlx_lm.lora" ("train") and "mlx_lm.fuse" ("fuse"); other programs are run as named.
Program resolve(const std::string& outside);
// "mlx_lm.lora (/p/mlx_lm.lora)", "mlx-tarvo-server train (/p/mlx-tarvo-server)" or "none".
std::string describe(const Program& p);
}  // namespace which_bin

}  // namespace vesk::train
