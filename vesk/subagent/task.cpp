/*
 * Turns the task held in a variant into its label and prompt by testing the alternatives in turn,
 * with TaskTask last; a new alternative without its own branch would make std::get throw
 * std::bad_variant_access.
 */
#include "vesk/subagent/task.h"

#include <fmt/format.h>

namespace vesk::subagent::task {

std::string SubagentTask::label() const {
  if (std::holds_alternative<ImageTask>(kind)) return "image";
  if (std::holds_alternative<CodeReviewTask>(kind)) return "code-review";
  if (std::holds_alternative<QuickTask>(kind)) return "quick";
  const auto& t = std::get<TaskTask>(kind);
  if (t.subagent_type) return *t.subagent_type;
  if (!t.description.empty()) return t.description;
  return "task";
}

std::string SubagentTask::to_prompt() const {
  if (const auto* i = std::get_if<ImageTask>(&kind)) {
    return fmt::format("{}\n\nPlease analyze this image file: {}", i->prompt, i->path);
  }
  if (const auto* c = std::get_if<CodeReviewTask>(&kind)) {
    return fmt::format("Review the following files for bugs, style issues, and improvements:\n{}",
                       fmt::join(c->files, "\n"));
  }
  if (const auto* q = std::get_if<QuickTask>(&kind)) return q->prompt;
  const auto& t = std::get<TaskTask>(kind);
  std::string out;
  // Each optional part brings its own blank line, so without any of them the prompt passes through
  // unchanged: "Just this." stays "Just this."
  if (t.subagent_type) out += fmt::format("Subagent type: {}\n\n", *t.subagent_type);
  if (t.readonly) out += kReadOnlyLine;
  if (!t.description.empty()) out += fmt::format("Task: {}\n\n", t.description);
  out += t.prompt;
  return out;
}

}  // namespace vesk::subagent::task
