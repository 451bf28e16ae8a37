// The `train` commands that work on recipes, runs and the machine without starting a trainer:
// config, runs, stop, status, models and datasets. Everything they print goes to `out`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vesk/train/recipe.h"
#include "vesk/util/error.h"

namespace vesk::train {

using Words = std::vector<std::string>;

namespace config_cmd {
Result<void> run(const Words& words, std::ostream& out);
namespace show { Result<void> run(std::ostream& out); }
namespace save { Result<void> run(const std::string& dest, std::ostream& out); }
namespace load { Result<void> run(const std::string& src, std::ostream& out); }
namespace reset { Result<void> run(std::ostream& out); }
}  // namespace config_cmd

namespace runs {
Result<void> run(const Words& words, std::ostream& out);
namespace list {
void run(std::ostream& out);
// "{:.3}", or "-" when unset.
std::string fmt_loss(std::optional<float> v);
}  // namespace list
namespace show { Result<void> run(const std::string& id, std::ostream& out); }
}  // namespace runs

namespace stop {
bool pid_alive(std::uint32_t pid);
// Polls every 50 ms until the process is gone or `limit` has passed.
bool wait_until_gone(std::uint32_t pid, std::chrono::milliseconds limit);
// Whether the process `pid` runs with `sidecar` as the argument after "-c".
bool holds_sidecar(std::uint32_t pid, const std::filesystem::path& sidecar);
// Ends the newest running trainer and records its run as stopped.
Result<void> run(std::ostream& out);
}  // namespace stop

namespace status {
struct Readiness {
  std::string dataset;
  std::optional<std::string> trainer_path;
  bool model_set = false;
  bool dataset_ready = false;
  bool trainer_found = false;
};
Readiness check(const TrainRecipe& recipe);
Result<void> run(std::ostream& out);
}  // namespace status

namespace hardware {
// "{chip}, {n} GB unified", or the chip alone without a memory figure.
std::string line();
// The machine's chip name: `model name` of /proc/cpuinfo.
std::optional<std::string> chip();
// MemTotal of /proc/meminfo in bytes.
std::optional<std::uint64_t> memory_bytes();
// The text for a chip and an optional memory size.
std::string format_line(const std::optional<std::string>& chip, std::optional<std::uint64_t> bytes);
}  // namespace hardware

namespace models {
struct Found {
  std::string source;
  std::string model;
  bool operator==(const Found&) const = default;
};
Result<void> run(const std::optional<std::string>& source, const std::optional<std::string>& query,
                 std::ostream& out);
namespace on_device {
std::vector<Found> filter_query(std::vector<Found> found, const std::optional<std::string>& query);
void print(const std::optional<std::string>& query, std::ostream& out);
}  // namespace on_device
namespace live { std::vector<Found> served(); }
namespace lmstudio { std::vector<Found> on_disk(); }
namespace huggingface {
std::string urlencoding_lite(const std::string& text);
Result<void> validate_repo(const std::string& repo, std::ostream& out);
Result<void> search(const std::string& text, std::ostream& out);
Result<void> print(const std::optional<std::string>& query, std::ostream& out);
}  // namespace huggingface
}  // namespace models

namespace datasets {
bool nonempty_file(const std::filesystem::path& path);
bool has_train_jsonl(const std::filesystem::path& dir);
bool has_valid_jsonl(const std::filesystem::path& dir);
void run(std::ostream& out);
}  // namespace datasets

}  // namespace vesk::train
