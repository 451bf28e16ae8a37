// The records of an evaluation run: one model over one set, with each task's outcome.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/util/record/record.h"

namespace vesk::eval::run::types {

struct TaskResult {
  std::string id;
  bool passed = false;

  static void describe(record::Fields<TaskResult>& f) {
    f.name("TaskResult");
    f.field("id", &TaskResult::id);
    f.field("passed", &TaskResult::passed);
  }
};

struct RunResult {
  std::string model;
  std::string eval_set;
  std::string set_version;
  // Runs compare only with equal seeds.
  std::uint64_t seed = 0;
  double score = 0;
  std::vector<TaskResult> task;

  // The tasks that passed.
  std::size_t passed_count() const;
};

}  // namespace vesk::eval::run::types

namespace vesk::eval {
using run::types::RunResult;
using run::types::TaskResult;
}  // namespace vesk::eval
