// The server program's `train` and `fuse` modes: the fine-tuning run and the adapter fuse driven by
// the trainer's command line and YAML sidecar as the agent writes them, reporting on standard
// output in the lines the agent reads ("Iter N: Train loss ...", "Iter N: Val loss ...", "Iter N:
// Saved adapter weights ...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/train/trainer.h"

namespace quon {

struct TrainerPlan {
  TrainConfig config{};
  std::string data_dir;
  std::string valid_path;  // empty when the data directory has no validation file
  int32_t steps_per_report = 10;
  int32_t steps_per_eval = 200;
  int32_t save_every = 100;
  int32_t val_examples = 25;
  // The learning-rate schedule of the sidecar: "" (constant), "linear_schedule" or
  // "cosine_decay", with its arguments and warm-up steps.
  std::string schedule;
  std::vector<double> schedule_args;
  int32_t warmup = 0;
  // One line per setting that cannot be honoured, saying the value used instead.
  std::vector<std::string> notes;
};

// Reads the trainer's arguments (without the program name and mode) and the sidecar named by
// `-c`. A recipe the run cannot carry out at all raises std::runtime_error with the reason.
TrainerPlan trainer_plan(const std::vector<std::string>& args);
// The sidecar's settings laid over `plan`; `text` is the sidecar's content.
void trainer_plan_apply_yaml(const std::string& text, TrainerPlan& plan);
// The learning rate of step `step` (0-based) under the plan's schedule.
double trainer_plan_lr(const TrainerPlan& plan, int32_t step);

// `win-tarvo-server train ...` and `win-tarvo-server fuse ...`: the exit code.
int trainer_main(const std::vector<std::string>& args);
int fuse_main(const std::vector<std::string>& args);

}  // namespace quon
