// What a sub-agent is asked to do, its label and the prompt text it gets.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::subagent::task {

struct ImageTask {
  std::string path;
  std::string prompt;
};
struct CodeReviewTask {
  std::vector<std::string> files;
};
struct QuickTask {
  std::string prompt;
};
struct TaskTask {
  std::string description;
  std::string prompt;
  std::optional<std::string> subagent_type;
  bool readonly = false;
};

struct SubagentTask {
  std::variant<ImageTask, CodeReviewTask, QuickTask, TaskTask> kind;

  // The status-line label: the kind's name, or for a task its type (even empty), else its
  // description, else "task".
  std::string label() const;
  std::string to_prompt() const;
};

inline constexpr const char* kReadOnlyLine =
    "Mode: read-only \u2014 do not modify files or run mutating commands.\n\n";

}  // namespace vesk::subagent::task
