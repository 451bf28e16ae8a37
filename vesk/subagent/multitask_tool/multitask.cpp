#include "vesk/subagent/multitask_tool/multitask.h"

#include <fmt/format.h>

#include <cstdlib>

#include "vesk/subagent/task_tool/task.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/task/provider/provider.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::multitask {
using nlohmann::json;

namespace job {
Job to_job(const json& t, const std::string& provider, const std::string& model) {
  auto str = [&](const char* key) -> std::optional<std::string> {
    if (!t.is_object()) return std::nullopt;
    auto it = t.find(key);
    if (it == t.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  subagent::task::TaskTask task;
  task.description = str("description").value_or("");
  task.prompt = str("prompt").value_or("");
  task.subagent_type = str("subagent_type");
  if (t.is_object()) {
    auto it = t.find("readonly");
    task.readonly = it != t.end() && it->is_boolean() && it->get<bool>();
  }
  return Job{provider, model, {std::move(task)}, tool::task::kSubagentTimeoutSecs};
}
}  // namespace job

namespace args {
std::vector<Phase> parse_phases(const json& a, const std::string& provider,
                                const std::string& model) {
  std::vector<Phase> out;
  if (!a.is_object()) return out;
  auto it = a.find("phases");
  if (it == a.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_array()) continue;
    Phase phase;
    for (const auto& t : p) phase.push_back(job::to_job(t, provider, model));
    out.push_back(std::move(phase));
  }
  return out;
}
}  // namespace args

namespace schema {
json input_schema() {
  auto prop = [](const char* type, const char* description) {
    return json{{"type", type}, {"description", description}};
  };
  json task_props = json::object();
  task_props["description"] = prop("string", "3-5 word label for the tray row.");
  task_props["prompt"] = prop("string", "Full instructions for this fork.");
  task_props["readonly"] = prop("boolean", "When true, fork must not modify files.");
  task_props["subagent_type"] = prop("string", "Optional specialized agent type.");
  json task = {{"type", "object"},
               {"required", json::array({"description", "prompt"})},
               {"properties", std::move(task_props)}};
  json phase = {{"type", "array"}, {"items", std::move(task)}};
  json props = json::object();
  props["phases"] = {{"type", "array"},
                     {"description",
                      "Ordered phases; each phase is an array of tasks that run in parallel. Later "
                      "phases start only after earlier ones finish (dependency barrier)."},
                     {"items", std::move(phase)}};
  props["run_in_background"] = prop(
      "boolean",
      "Fire-and-forget: launch every task detached and return session ids immediately (no phase "
      "barriers). Retrieve outcomes later with /agents results.");
  return {
      {"type", "object"}, {"required", json::array({"phases"})}, {"properties", std::move(props)}};
}
}  // namespace schema

namespace run::max_forks {
std::uint64_t max_forks() {
  const char* v = std::getenv("VESK_MULTITASK_MAX_FORKS");
  if (v == nullptr || !util::is_valid_utf8(v)) return 8;
  auto n = util::parse_unsigned_decimal(v);
  return n && *n != 0 ? *n : 8;
}
}  // namespace run::max_forks

std::string phase_block(std::size_t number,
                        const std::vector<subagent::spawn_many::JobResult>& results,
                        std::size_t dropped, std::uint64_t cap) {
  std::string out =
      fmt::format("<phase index=\"{}\">\n{}", number, subagent::aggregate::fold_results(results));
  if (dropped != 0) {
    out += fmt::format(
        "<note>fan-out cap {} reached: {} task(s) not run (raise "
        "VESK_MULTITASK_MAX_FORKS)</note>\n",
        cap, dropped);
  }
  out += "</phase>\n";
  return out;
}

std::string background_block(const std::vector<Result<std::string>>& started, std::size_t dropped,
                             std::uint64_t cap) {
  std::string out = "<background_launched>\n";
  for (std::size_t i = 0; i < started.size(); ++i) {
    if (started[i]) {
      out += fmt::format("  fork {}: session_id={}\n", i, *started[i]);
    } else {
      out += fmt::format("  fork {}: launch failed: {}\n", i, started[i].error().display());
    }
  }
  if (dropped != 0) {
    out += fmt::format(
        "  <note>fan-out cap {} reached: {} task(s) not launched (raise "
        "VESK_MULTITASK_MAX_FORKS)</note>\n",
        cap, dropped);
  }
  out += "</background_launched>\nRetrieve outcomes with /agents results.";
  return out;
}

namespace {
class MultitaskTool final : public Tool {
 public:
  std::string_view name() const override { return "Multitask"; }
  std::string_view description() const override {
    return "Run subagents in parallel phases. `phases` is an ordered list; each phase is a list "
           "of tasks that run concurrently; later phases wait for earlier ones.";
  }
  json input_schema() const override { return schema::input_schema(); }
  ValidationResult validate_input(const json& input) const override {
    if (!input.is_object() || !input.contains("phases") || !input["phases"].is_array() ||
        input["phases"].empty()) {
      return ValidationResult::fail("missing non-empty 'phases' array", 1);
    }
    return ValidationResult::valid();
  }
  ToolOutput call(json input, const std::filesystem::path& cwd, std::stop_token) const override {
    const auto [provider, model] = tool::task::provider::resolve_provider_model(cwd);
    auto phases = args::parse_phases(input, provider, model);
    const bool background = input.is_object() && input.contains("run_in_background") &&
                            input["run_in_background"].is_boolean() &&
                            input["run_in_background"].get<bool>();
    if (background) {
      std::vector<Job> jobs;
      for (auto& p : phases) jobs.insert(jobs.end(), p.begin(), p.end());
      if (jobs.empty()) return ToolOutput::err(kNoPhases);
      const std::uint64_t cap = run::max_forks::max_forks();
      std::size_t dropped = 0;
      if (jobs.size() > cap) {
        dropped = jobs.size() - cap;
        jobs.resize(cap);
      }
      return ToolOutput::ok(
          background_block(subagent::spawn_many::spawn_many_background(jobs), dropped, cap));
    }
    if (phases.empty()) return ToolOutput::err(kNoPhases);
    const std::uint64_t cap = run::max_forks::max_forks();
    std::string out;
    for (std::size_t n = 0; n < phases.size(); ++n) {
      auto& jobs = phases[n];
      std::size_t dropped = 0;
      if (jobs.size() > cap) {
        dropped = jobs.size() - cap;
        jobs.resize(cap);
      }
      out += phase_block(n + 1, subagent::spawn_many::spawn_many(jobs), dropped, cap);
    }
    return ToolOutput::ok(std::move(out));
  }
};

const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<MultitaskTool>(); }

}  // namespace vesk::tool::multitask
