/*
 * Turns one tool call into background agents and returns their last replies as a single text.
 * `run` takes the jobs from `parse_jobs`, starts them one after another with `spawn_one`, blocks
 * in `wait_done`, then reads each reply with `session_result`. The ids printed by the spawn
 * command are the one link to the agents: state and replies come from the agent store, looked up
 * by id. The wait has to come before the reading, since a session read earlier may lack its final
 * reply.
 */
#include "vesk/app/spawn_subagents/spawn_subagents.h"

#include <thread>

#include "vesk/agent/store.h"
#include "vesk/app/agent_commands/agent_commands.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/task/provider/provider.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/rt/runtime.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::spawn_subagents {
namespace fs = std::filesystem;
using nlohmann::json;

namespace jobs {

// Checks the list and its length but not its elements: `[1, "two"]` passes as two jobs, and `run`
// drops them later. It works on a copy, so a string that holds the array is unpacked without
// changing `args`.
std::optional<std::vector<json>> parse_jobs(const json& args) {
  if (!args.is_object() || !args.contains("agents")) return std::nullopt;
  json list = args["agents"];
  if (list.is_string()) {
    // With exceptions turned off, broken JSON gives a discarded value, which is not an array and
    // so fails the next check.
    list = json::parse(list.get<std::string>(), nullptr, false);
  }
  if (!list.is_array()) return std::nullopt;
  if (list.size() < kMinJobs || list.size() > kMaxJobs) return std::nullopt;
  return list.get<std::vector<json>>();
}

}  // namespace jobs

namespace spawn_one {

std::vector<std::string> spawn_args(const std::string& label, const std::string& prompt,
                                    const fs::path& workdir) {
  const auto [provider, model] = task::provider::resolve_provider_model(workdir);
  std::vector<std::string> argv = {"agent", "spawn", "--label", label, "--prompt", prompt};
  if (!provider.empty()) {
    argv.push_back("--provider");
    argv.push_back(provider);
  }
  const auto mlx_model = provider == "mlx" ? util::env::get("VESK_MLX_MODEL") : std::nullopt;
  // For mlx the environment's model goes ahead of the resolved one: with `VESK_MLX_MODEL=local-q4`
  // and a resolved model `other`, the agent gets `--model local-q4`. Under another provider, or
  // when the value is not valid UTF-8, `other` is used; with neither, no `--model` is passed.
  if (mlx_model && util::is_valid_utf8(*mlx_model)) {
    argv.push_back("--model");
    argv.push_back(*mlx_model);
  } else if (!model.empty()) {
    argv.push_back("--model");
    argv.push_back(model);
  }
  return argv;
}

std::optional<std::string> spawn_one(const std::string& label, const std::string& prompt,
                                     const fs::path& workdir) {
  rt::Command cmd;
  // The running program when it is vesk itself, so a build tree or another install spawns its
  // own kind of agent.
  cmd.argv = {app::agent_commands::detach::worker_bin().string()};
  const auto args = spawn_args(label, prompt, workdir);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = workdir;
  // The child gets no input, so it cannot take keystrokes or JSON lines meant for this session.
  // Its error output is dropped, which leaves standard output as the place the id is read from.
  cmd.in = rt::Stdio::Null;
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Null;
  auto r = rt::run(cmd);
  if (!r) return std::nullopt;
  std::string out = util::to_utf8_lossy(r->out);
  // `id` is a view into `out`, so `out` must stay alive until the copy is returned.
  const std::string_view id = util::trim_white_space(out);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace spawn_one

namespace wait {

// Polls the store until the agents have all left the Running state. A state such as NeedsInput
// therefore ends the wait just as Done does. An empty list returns at once, before any sleep.
void wait_done(const std::vector<std::string>& ids, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (std::chrono::steady_clock::now() - start >= limit || ids.empty()) return;
    bool all_done = true;
    for (const auto& id : ids) {
      auto meta = agent::store::load_meta(id);
      // One agent that still runs, or whose meta cannot be loaded, settles this round, so the
      // remaining ids are not read until the next one.
      if (!meta || meta->state == agent::store::AgentState::Running) {
        all_done = false;
        break;
      }
    }
    if (all_done) return;
    // The sleep is not cut to the time left: with a 400 ms poll, the return can come about that
    // much after the limit.
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace wait

namespace result {

std::string session_result(const std::string& id) {
  auto s = agent::store::load_session(id);
  if (!s) return "(no session)";
  const auto& msgs = s->messages();
  // Messages are searched from the newest back, but the blocks within one from first to last. An
  // assistant message with no text, or only blank text, is passed over, so an earlier reply can be
  // the result.
  for (auto m = msgs.rbegin(); m != msgs.rend(); ++m) {
    if (m->role != "assistant") continue;
    for (const auto& b : m->content) {
      const auto* t = b.get_if<provider::ContentBlock::Text>();
      if (t == nullptr) continue;
      const std::string_view text = util::trim_white_space(t->text);
      if (!text.empty()) return std::string(text);
    }
  }
  return "(empty)";
}

}  // namespace result

namespace run {

ToolOutput run(const json& args, const fs::path& workdir) {
  // Arguments that do not parse become an empty list and end in the same error as jobs that could
  // not start.
  const auto jobs = jobs::parse_jobs(args).value_or(std::vector<json>{});
  std::vector<std::pair<std::string, std::string>> started;  // (label, id)
  for (const auto& job : jobs) {
    if (!job.is_object()) continue;
    const auto label = job.find("label");
    const auto prompt = job.find("prompt");
    if (label == job.end() || !label->is_string() || prompt == job.end() || !prompt->is_string()) {
      continue;
    }
    // Only the label is trimmed; the prompt is passed on as written. The trimmed view is copied
    // here, before the temporary string it points into is gone.
    const std::string trimmed(util::trim_white_space(label->get<std::string>()));
    auto id = spawn_one::spawn_one(trimmed, prompt->get<std::string>(), workdir);
    if (id) started.emplace_back(trimmed, std::move(*id));
  }
  // One started agent is enough to go on; jobs that were dropped do not appear in the answer.
  if (started.empty()) return ToolOutput::err("no subagent could be spawned");
  std::vector<std::string> ids;
  for (const auto& s : started) ids.push_back(s.second);
  // The polling blocks its thread, so it runs on the blocking pool.
  auto waited = rt::spawn_blocking([ids] {
    wait::wait_done(ids, std::chrono::duration_cast<std::chrono::milliseconds>(kWaitLimit));
    return true;
  });
  (void)waited.join();
  // Parts follow job order, not finishing order. After a wait that ran into the limit, an agent's
  // part holds whatever reply its session has by then.
  std::string text;
  for (const auto& [label, id] : started) {
    if (!text.empty()) text += "\n\n";
    text += "[" + label + "] " + id + "\n" + result::session_result(id);
  }
  return ToolOutput::ok(std::move(text));
}

}  // namespace run

namespace {

class SpawnSubagentsTool final : public Tool {
 public:
  std::string_view name() const override { return "spawn_subagents"; }
  std::string_view description() const override {
    return "Run several subagents in parallel and wait for their answers. You write each agent's "
           "label and full prompt. Returns every agent's final reply, labeled.";
  }
  json input_schema() const override {
    json job = {
        {"type", "object"},
        {"required", json::array({"label", "prompt"})},
        {"properties",
         {{"label",
           {{"type", "string"}, {"description", "Short kebab-case name shown in the UI."}}},
          {"prompt",
           {{"type", "string"}, {"description", "Complete instructions for this agent."}}}}}};
    // The limits come from the constants `parse_jobs` uses, so schema and check agree on the
    // count. The schema offers only an array, though a string holding one is accepted too.
    return {{"type", "object"},
            {"required", json::array({"agents"})},
            {"properties",
             {{"agents",
               {{"type", "array"},
                {"minItems", kMinJobs},
                {"maxItems", kMaxJobs},
                {"items", std::move(job)}}}}}};
  }
  ValidationResult validate_input(const json& input) const override {
    if (!jobs::parse_jobs(input)) {
      // The range is spelled out in this text, so a change to `kMinJobs` or `kMaxJobs` has to be
      // made here as well.
      return ValidationResult::fail("'agents' must be an array of 1-8 {label, prompt}", 1);
    }
    return ValidationResult::valid();
  }
  ToolOutput call(json input, const fs::path& cwd, std::stop_token) const override {
    return run::run(input, cwd);
  }
};

const ToolRegistration kRegistration{{&factory}};

}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<SpawnSubagentsTool>(); }

}  // namespace vesk::tool::spawn_subagents
