// Evaluation reports: one run with its gate outcome, as a TOML file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/eval/gate.h"
#include "vesk/eval/run_types.h"
#include "vesk/util/record/record.h"

namespace vesk::eval::report {

namespace types {

struct EvalReport {
  std::string model;
  std::optional<std::string> quant;
  std::string eval_set;
  std::string set_version;
  std::uint64_t seed = 0;
  double score = 0;
  std::optional<double> reference_score;
  std::optional<double> delta;
  std::optional<std::string> verdict;
  std::vector<TaskResult> task;

  static void describe(record::Fields<EvalReport>& f) {
    f.name("EvalReport");
    f.field("model", &EvalReport::model);
    f.field("quant", &EvalReport::quant);
    f.field("eval_set", &EvalReport::eval_set);
    f.field("set_version", &EvalReport::set_version);
    f.field("seed", &EvalReport::seed);
    f.field("score", &EvalReport::score);
    f.field("reference_score", &EvalReport::reference_score);
    f.field("delta", &EvalReport::delta);
    f.field("verdict", &EvalReport::verdict);
    f.field("task", &EvalReport::task);
  }
};

}  // namespace types

using types::EvalReport;

namespace build {
// Copies of the run's values, the label, and the gate's reference score, delta and verdict.
EvalReport build(const RunResult& run, const std::optional<std::string>& quant,
                 const std::optional<gate::GateResult>& gate);
}  // namespace build

namespace to_toml {
// Error: "report serialize error: {}" (a seed above the largest signed 64-bit integer).
std::expected<std::string, std::string> to_toml(const EvalReport& report);
}  // namespace to_toml

namespace write {
// "{model}-{quant or base}-{set}-seed{seed}.toml" with every "/" turned into "_", in `dir`
// (created with its parents); replaces a file of that name. Returns the file's path.
std::expected<std::filesystem::path, std::string> write(const EvalReport& report,
                                                        const std::filesystem::path& dir);
// The file name alone.
std::string file_name(const EvalReport& report);
}  // namespace write

}  // namespace vesk::eval::report
