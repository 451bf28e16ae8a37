// Eval sets: named, versioned lists of small Python coding tasks, each a prompt for the model
// and a hidden test that calls the function the prompt asks for.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/record/record.h"

namespace vesk::eval {

namespace task {

struct EvalTask {
  std::string id;
  std::string prompt;
  std::string entry_point;
  // Python `assert` statements on the entry point; never shown to the model.
  std::string test;

  static void describe(record::Fields<EvalTask>& f) {
    f.name("EvalTask");
    f.field("id", &EvalTask::id);
    f.field("prompt", &EvalTask::prompt);
    f.field("entry_point", &EvalTask::entry_point);
    f.field("test", &EvalTask::test);
  }
};

struct EvalSet {
  std::string name;
  // Raised on any change of a task: scores compare only within one name and version.
  std::string version;
  std::vector<EvalTask> task;

  // Every key required, none twice, each of its type; other keys are ignored.
  // Error: "eval set parse error: {reader's message}".
  static std::expected<EvalSet, std::string> from_toml(std::string_view text);

  static void describe(record::Fields<EvalSet>& f) {
    f.name("EvalSet");
    f.field("name", &EvalSet::name);
    f.field("version", &EvalSet::version);
    f.field("task", &EvalSet::task);
  }
};

}  // namespace task

using task::EvalSet;
using task::EvalTask;

// The set the program carries: "humaneval-mini", version "1", five tasks.
EvalSet builtin_set();

// The embedded text of the built-in set.
std::string_view builtin_set_text();

}  // namespace vesk::eval
