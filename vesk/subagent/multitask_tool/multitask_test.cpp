// The delegation tools' argument handling and texts: Task's input and validation, Multitask's
// phases, jobs, fan-out cap and the blocks it answers with.
#include "vesk/subagent/multitask_tool/multitask.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "vesk/subagent/task_tool/task.h"

namespace vesk::tool::multitask {
namespace {
using nlohmann::json;

const subagent::task::TaskTask& task_of(const Job& j) {
  return std::get<subagent::task::TaskTask>(j.task.kind);
}

TEST(MultitaskArgs, MaxForksTable) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"2", 2}, {"+3", 3}, {"0", 8}, {"abc", 8}, {" 4", 8}, {"-1", 8}, {"99999999999999999999", 8}};
  for (const auto& [text, want] : cases) {
    testkit::ScopedEnv env("VESK_MULTITASK_MAX_FORKS", text);
    EXPECT_EQ(run::max_forks::max_forks(), want) << text;
  }
  testkit::ScopedEnv unset("VESK_MULTITASK_MAX_FORKS", std::nullopt);
  EXPECT_EQ(run::max_forks::max_forks(), 8u);
}

TEST(MultitaskArgs, PhasesAndJobs) {
  const json a = json::parse(R"({"phases":[
      [{"description":"d","prompt":"p","subagent_type":"explore","readonly":true}, "x"],
      "skipped",
      [],
      [{"description":1,"prompt":"q","subagent_type":2,"readonly":"true"}]]})");
  auto phases = args::parse_phases(a, "prov", "mod");
  ASSERT_EQ(phases.size(), 3u);
  ASSERT_EQ(phases[0].size(), 2u);
  EXPECT_EQ(phases[0][0].provider, "prov");
  EXPECT_EQ(phases[0][0].model, "mod");
  EXPECT_EQ(phases[0][0].timeout_secs, 600u);
  EXPECT_EQ(task_of(phases[0][0]).subagent_type, "explore");
  EXPECT_TRUE(task_of(phases[0][0]).readonly);
  EXPECT_EQ(task_of(phases[0][1]).description, "");  // a string element: empty task
  EXPECT_EQ(task_of(phases[0][1]).prompt, "");
  EXPECT_TRUE(phases[1].empty());
  EXPECT_EQ(task_of(phases[2][0]).description, "");
  EXPECT_FALSE(task_of(phases[2][0]).subagent_type);
  EXPECT_FALSE(task_of(phases[2][0]).readonly);
  EXPECT_TRUE(args::parse_phases(json::parse(R"({"phases":"x"})"), "p", "m").empty());
}

TEST(MultitaskText, PhaseAndBackgroundBlocks) {
  std::vector<subagent::spawn_many::JobResult> r;
  r.emplace_back("one");
  r.emplace_back(std::unexpected(Error::cli("bad")));
  EXPECT_EQ(phase_block(1, r, 3, 2),
            "<phase index=\"1\">\n"
            "<subagent_result index=\"1\" status=\"success\">\none\n</subagent_result>\n"
            "<subagent_result index=\"2\" status=\"error\">\nbad\n</subagent_result>\n"
            "<note>fan-out cap 2 reached: 3 task(s) not run (raise VESK_MULTITASK_MAX_FORKS)"
            "</note>\n</phase>\n");
  EXPECT_EQ(phase_block(2, {}, 0, 8), "<phase index=\"2\">\n</phase>\n");
  std::vector<Result<std::string>> started;
  started.emplace_back("subagent-1-0");
  started.emplace_back(std::unexpected(Error::cli("git worktree add failed")));
  EXPECT_EQ(background_block(started, 2, 4),
            "<background_launched>\n  fork 0: session_id=subagent-1-0\n"
            "  fork 1: launch failed: git worktree add failed\n"
            "  <note>fan-out cap 4 reached: 2 task(s) not launched (raise "
            "VESK_MULTITASK_MAX_FORKS)</note>\n"
            "</background_launched>\nRetrieve outcomes with /agents results.");
}

TEST(MultitaskTool, SchemaValidationAndEmptyPhases) {
  auto tool = factory();
  EXPECT_EQ(tool->name(), "Multitask");
  EXPECT_FALSE(tool->is_concurrency_safe());
  const json s = tool->input_schema();
  EXPECT_EQ(s["required"], json::array({"phases"}));
  EXPECT_EQ(s["properties"]["phases"]["items"]["items"]["required"],
            json::array({"description", "prompt"}));
  EXPECT_EQ(s["properties"]["run_in_background"]["type"], "boolean");
  for (const char* bad : {R"({})", R"({"phases":{}})", R"({"phases":[]})"}) {
    EXPECT_EQ(tool->validate_input(json::parse(bad)),
              ValidationResult::fail("missing non-empty 'phases' array", 1))
        << bad;
  }
  EXPECT_FALSE(tool->validate_input(json::parse(R"({"phases":["x"]})")).failed);
  testkit::ScopedEnv p("VESK_PROVIDER", "anthropic");
  EXPECT_EQ(tool->call(json::parse(R"({"phases":["x"]})"), ".", {}), ToolOutput::err(kNoPhases));
  EXPECT_EQ(tool->call(json::parse(R"({"phases":["x"],"run_in_background":true})"), ".", {}),
            ToolOutput::err(kNoPhases));
  // [[]] runs one empty phase
  EXPECT_EQ(tool->call(json::parse(R"({"phases":[[]]})"), ".", {}),
            ToolOutput::ok("<phase index=\"1\">\n</phase>\n"));
}

TEST(TaskTool, InputValidationAndSchema) {
  auto tool = task::factory();
  EXPECT_EQ(tool->name(), "Task");
  EXPECT_TRUE(tool->is_concurrency_safe());
  EXPECT_EQ(tool->search_hint(), "spawn subagent with optional background worktree isolation");
  const json s = tool->input_schema();
  EXPECT_EQ(s["required"], json::array({"description", "prompt"}));
  EXPECT_EQ(s["properties"].size(), 5u);
  for (const auto& [k, v] : s["properties"].items()) EXPECT_EQ(v.size(), 2u) << k;
  EXPECT_EQ(tool->validate_input(json::parse(R"({"prompt":"p"})")),
            ValidationResult::fail("missing field 'description'", 1));
  EXPECT_EQ(tool->validate_input(json::parse(R"({"description":"d","prompt":3})")),
            ValidationResult::fail("missing field 'prompt'", 2));
  EXPECT_FALSE(tool->validate_input(json::parse(R"({"description":"","prompt":""})")).failed);

  auto in = task::prompt::parse_input(json::parse(
      R"({"description":"d","prompt":"p","subagent_type":7,"readonly":true,
          "run_in_background":"true"})"));
  ASSERT_TRUE(in);
  EXPECT_FALSE(in->subagent_type);
  EXPECT_TRUE(in->readonly);
  EXPECT_FALSE(in->run_in_background);
  auto t = task::prompt::to_subagent_task(*in);
  EXPECT_EQ(t.to_prompt(),
            "Mode: read-only \u2014 do not modify files or run mutating commands.\n\nTask: d\n\np");
  auto missing = task::prompt::parse_input(json::parse(R"({"description":"d"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(tool->call(json::parse(R"({"description":"d"})"), ".", {}),
            ToolOutput::err(missing.error().display()));
}

}  // namespace
}  // namespace vesk::tool::multitask
