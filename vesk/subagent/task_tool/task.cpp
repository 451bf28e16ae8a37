/*
 * Checks the JSON arguments of a Task call, turns them into a sub-agent task and runs it with the
 * provider and model resolved for the working directory. call() parses the input itself, so it
 * does not rely on validate_input() having run. The background flag then picks the path: one spawn
 * answers with a session id, the other waits for the sub-agent's text. A failure on either path
 * becomes an error output.
 */
#include "vesk/subagent/task_tool/task.h"

#include <fmt/format.h>

#include "vesk/subagent/spawn.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/task/provider/provider.h"

namespace vesk::tool::task {
using nlohmann::json;

namespace prompt {
Result<TaskInput> parse_input(const json& args) {
  auto description = helpers::get_str(args, "description");
  if (!description) return std::unexpected(description.error());
  auto text = helpers::get_str(args, "prompt");
  if (!text) return std::unexpected(text.error());
  TaskInput in;
  in.description = std::string(*description);
  in.prompt = std::string(*text);
  // Optional fields of the wrong type count as absent: "readonly": "true" or 1 leaves the flag
  // false. An empty string for the type is kept, and it differs from no type in the label and the
  // prompt.
  if (args.is_object()) {
    if (auto it = args.find("subagent_type"); it != args.end() && it->is_string()) {
      in.subagent_type = it->get<std::string>();
    }
    auto is_true = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    in.readonly = is_true("readonly");
    in.run_in_background = is_true("run_in_background");
  }
  return in;
}

// The background flag is left out, because it decides how the run is started and not what the
// sub-agent is told.
subagent::task::SubagentTask to_subagent_task(const TaskInput& in) {
  return {subagent::task::TaskTask{in.description, in.prompt, in.subagent_type, in.readonly}};
}
}  // namespace prompt

namespace {
json property(const char* type, const char* description) {
  return {{"type", type}, {"description", description}};
}

class TaskTool final : public Tool {
 public:
  std::string_view name() const override { return "Task"; }
  std::string_view description() const override {
    return "Launch a specialized subagent to handle a complex task autonomously. Use "
           "run_in_background=true for parallel work in an isolated git worktree.";
  }
  std::optional<std::string_view> search_hint() const override {
    return "spawn subagent with optional background worktree isolation";
  }
  json input_schema() const override {
    json props = json::object();
    props["description"] = property("string", "Short (3-5 word) summary of the task for the UI.");
    props["prompt"] = property("string", "Full task instructions for the subagent.");
    props["readonly"] =
        property("boolean", "When true, instruct the subagent not to modify files.");
    props["run_in_background"] = property(
        "boolean", "When true, spawn asynchronously in a worktree and return immediately.");
    props["subagent_type"] =
        property("string", "Specialized agent type (e.g. explore, generalPurpose, shell).");
    return {{"type", "object"},
            {"required", json::array({"description", "prompt"})},
            {"properties", std::move(props)}};
  }
  // The tool has no fields, and call() keeps its working data in locals.
  bool is_concurrency_safe() const override { return true; }
  ValidationResult validate_input(const json& input) const override {
    auto is_str = [&](const char* key) {
      // The order matters: operator[] on a const json must not be given a key that is missing. A
      // field of the wrong type gets the same message as an absent one.
      return input.is_object() && input.contains(key) && input[key].is_string();
    };
    if (!is_str("description")) return ValidationResult::fail("missing field 'description'", 1);
    if (!is_str("prompt")) return ValidationResult::fail("missing field 'prompt'", 2);
    return ValidationResult::valid();
  }
  ToolOutput call(json input, const std::filesystem::path& cwd, std::stop_token) const override {
    auto in = prompt::parse_input(input);
    if (!in) return ToolOutput::err(in.error().display());
    const auto task = prompt::to_subagent_task(*in);
    const auto [provider, model] = provider::resolve_provider_model(cwd);
    if (in->run_in_background) {
      // The task comes before the time limit here and after it in the foreground call.
      auto id = subagent::spawn::background::spawn_background(provider, model, task,
                                                              kSubagentTimeoutSecs);
      if (!id) {
        return ToolOutput::err(
            fmt::format("Failed to spawn background subagent: {}", id.error().display()));
      }
      return ToolOutput::ok(fmt::format(
          "Subagent started in background (session_id={}). Use /agents list to see active "
          "worktrees.",
          *id));
    }
    // Holds the caller until the answer or an error is there; the run's limit is 600 seconds.
    auto answer = subagent::spawn::foreground::spawn(provider, model, kSubagentTimeoutSecs, task);
    if (!answer)
      return ToolOutput::err(fmt::format("Subagent failed: {}", answer.error().display()));
    return ToolOutput::ok(std::move(*answer));
  }
};

// Constructed during static initialisation with the address of factory(), which the header
// declares, so its definition can follow below.
const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<TaskTool>(); }

}  // namespace vesk::tool::task
