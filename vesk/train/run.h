// Training runs: run ids and timestamps, the run record `run.toml`, the trainer as a child
// process with its output narrated and stored as events, and the dry run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/raziduvo/ops/tune/parse/parse.h"
#include "vesk/train/flags.h"
#include "vesk/train/recipe.h"
#include "vesk/util/error.h"
#include "vesk/util/rt/process.h"

namespace vesk::train {

struct RunRecord {
  std::string id;
  std::string status;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::uint32_t> pid;
  std::optional<float> final_train_loss;
  std::optional<float> final_val_loss;
  TrainRecipe recipe;
  bool operator==(const RunRecord&) const = default;
  static void describe(record::Fields<RunRecord>& f);
};

namespace run::id {
// "YYYY-MM-DDTHH:MM:SSZ" of the clock now, in UTC.
std::string iso_now();
// "YYYYMMDD-HHMMSS" of `secs` since the epoch, in UTC.
std::string stamp(std::uint64_t secs);
// The stamp of now, with "-{pid}" added when something of that name is already in the runs
// directory.
std::string new_id();
}  // namespace run::id

namespace run::record {
std::filesystem::path path_for(const std::string& id);
Result<std::string> encode(const RunRecord& r);
Result<void> save(const RunRecord& r);
Result<RunRecord> load_path(const std::filesystem::path& path);
Result<RunRecord> load(const std::string& id);
}  // namespace run::record

namespace run::spawn {
struct Spawned {
  rt::Child child;
  std::uint32_t pid = 0;
};
Result<Spawned> start(const flags::argv::Launch& launch);
// Every line of standard output as it comes (lossily decoded, without its line end), then
// every line of standard error, which a second thread reads to its end meanwhile; then the
// exit status.
Result<rt::ExitStatus> stream(Spawned& spawned, const std::function<void(const std::string&)>& on_line);
// Splits bytes into lines: '\n' ends a line, a '\r' before it is dropped, text after the last
// '\n' is a line of its own. Invalid UTF-8 becomes U+FFFD.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view bytes, F&& emit) {
    for (char c : bytes) {
      if (c == '\n') {
        emit(take());
      } else {
        pending_ += c;
      }
    }
  }
  template <class F>
  void finish(F&& emit) {
    if (!pending_.empty()) emit(take());
  }

 private:
  std::string take();
  std::string pending_;
};
}  // namespace run::spawn

namespace run::stream {
struct LastLosses {
  std::optional<float> train;
  std::optional<float> val;
};
// "{:.3}" with "NaN", "inf" and "-inf" for the values that are not finite.
std::string loss3(float v);
// Classifies the line, prints its console line and updates the last losses.
void emit(const std::string& line, std::uint32_t steps, LastLosses& last, std::ostream& out);
}  // namespace run::stream

namespace run::events {
std::filesystem::path path_for(const std::string& id);
std::string report_json(std::uint32_t iter, float loss, std::optional<float> lr,
                        std::optional<float> tokens_per_sec, std::optional<float> peak_mem);
std::string to_json(const std::string& line);
Result<void> write_line(const std::filesystem::path& path, const std::string& text);
Result<void> append(const std::string& id, const std::string& line);
// The shortest text that reads back as the 64-bit value (a whole value keeps ".0"); null
// when not finite.
std::string f64_json(double v);
// The shortest positional text that reads back as the 32-bit value; null when not finite.
std::string f32_plain_json(float v);
}  // namespace run::events

namespace run::execute {
Result<TrainRecipe> load_recipe(const std::optional<std::string>& path);
Result<void> real_run(const TrainRecipe& recipe, std::ostream& out);
Result<void> print_dry(const TrainRecipe& recipe, std::ostream& out);
// `train run [--config p] [--dry-run]`.
Result<void> run(const std::optional<std::string>& config_path, bool dry_run, std::ostream& out);
// "exit code: N" (hexadecimal with 0x when the top bit is set), or the signal that ended it.
std::string exit_text(const rt::ExitStatus& status);
}  // namespace run::execute

}  // namespace vesk::train
