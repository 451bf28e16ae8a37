// `vesk raziduvo tune`: a short LoRA fine-tune of a local model directory with a fixed recipe,
// its output narrated on standard error and its checkpoints announced on the desktop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/train/recipe.h"
#include "vesk/util/error.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops::tune {

namespace canned::canned_recipe {
// The recipe section defaults with the tune's model, data, iteration count and adapter
// directory, a batch of 1, 4 layers, a save every 10 and a report every 2 iterations. Built in
// memory only.
train::TrainRecipe recipe(const std::string& model_path, const std::string& data_dir,
                          std::uint32_t iters, const std::filesystem::path& adapter_dir);
}  // namespace canned::canned_recipe

namespace narrate {
// Prints each trainer line in its short form and counts the saved checkpoints.
struct Narrator {
  std::string_view label;
  std::uint32_t iters = 0;
  std::uint32_t checkpoints = 0;
  std::ostream* err = nullptr;  // standard error when none

  void line(const std::string& text);
};
}  // namespace narrate

namespace spawn {
// Runs the trainer on the canned recipe: every standard-output line as it comes, then every
// standard-error line (read meanwhile by one more thread), both lossily decoded; then the exit
// status, which is no error when non-zero.
Result<rt::ExitStatus> stream_lora(const std::string& model_path, const std::string& data_dir,
                                   std::uint32_t iters, const std::filesystem::path& adapter_dir,
                                   const std::function<void(const std::string&)>& on_line);
}  // namespace spawn

// The run's name: the last '/'-separated part of the path after trailing '/' are removed.
std::string run_name(std::string_view model_path);

// The adapter directory of a run named `name`: `<test lane>/<name>-lora`.
std::filesystem::path adapter_dir_for(const std::filesystem::path& test_lane,
                                      const std::string& name);

// The whole tune; progress goes to `err`.
Result<void> run_tune(const std::string& model_path, const std::string& data_dir,
                      std::uint32_t iters, std::ostream& err);

}  // namespace vesk::raziduvo::ops::tune
