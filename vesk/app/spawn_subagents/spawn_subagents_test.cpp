// spawn_subagents without starting anything: the jobs rule and its validation, the schema, the
// spawn arguments, the wait over meta files and the answer read from a session.
#include "vesk/app/spawn_subagents/spawn_subagents.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/agent/store.h"

namespace vesk::tool::spawn_subagents {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

json job(const char* label) { return {{"label", label}, {"prompt", "p"}}; }

// Each case goes through both `parse_jobs` and `validate_input`, which must agree: input is
// refused exactly when no job list comes back. The expected value is the number of jobs, or none
// for a refusal.
TEST(SpawnSubagents, JobsAndValidation) {
  auto tool = factory();
  json eight = json::array();
  for (int i = 0; i < 8; ++i) eight.push_back(job("x"));
  // Copied before the extra job is added, so `eight` stays at the upper limit and `nine` is one
  // past it.
  json nine = eight;
  nine.push_back(job("y"));
  struct Case {
    const char* name;
    json args;
    std::optional<std::size_t> jobs;
  } cases[] = {
      {"array", {{"agents", json::array({job("a")})}}, 1},
      {"string holding an array", {{"agents", json::array({job("a")}).dump()}}, 1},
      {"eight", {{"agents", eight}}, 8},
      {"nine", {{"agents", nine}}, std::nullopt},
      {"empty", {{"agents", json::array()}}, std::nullopt},
      {"string not an array", {{"agents", "{\"label\":1}"}}, std::nullopt},
      {"string not json", {{"agents", "nope"}}, std::nullopt},
      {"object", {{"agents", job("a")}}, std::nullopt},
      {"missing", json::object(), std::nullopt},
      {"unchecked elements", {{"agents", json::array({1, "two"})}}, 2},
  };
  for (const auto& c : cases) {
    const auto got = jobs::parse_jobs(c.args);
    // Only the count is compared. For `[1, "two"]` it is 2, because the elements are not looked at
    // in this step.
    EXPECT_EQ(got ? std::optional(got->size()) : std::nullopt, c.jobs) << c.name;
    const auto v = tool->validate_input(c.args);
    EXPECT_EQ(v.failed, !c.jobs) << c.name;
    if (v.failed) {
      EXPECT_EQ(v.message, "'agents' must be an array of 1-8 {label, prompt}");
      EXPECT_EQ(v.code, 1);
    }
  }
  // Jobs that cannot start are dropped; none left is an error.
  const auto out =
      tool->call({{"agents", json::array({{{"label", 7}, {"prompt", "p"}}})}}, ".", {});
  // The single job passes the length check, but its label is a number, so `run` skips it before
  // `spawn_one` and no process is started.
  EXPECT_EQ(out, ToolOutput::err("no subagent could be spawned"));
}

TEST(SpawnSubagents, Schema) {
  // The JSON library keeps object keys sorted, so the expected text is alphabetical whatever order
  // `input_schema` builds them in. The 1 and 8 come from the job limits.
  const json schema = factory()->input_schema();
  EXPECT_EQ(
      schema.dump(),
      R"({"properties":{"agents":{"items":{"properties":{"label":{"description":"Short kebab-case name shown in the UI.","type":"string"},"prompt":{"description":"Complete instructions for this agent.","type":"string"}},"required":["label","prompt"],"type":"object"},"maxItems":8,"minItems":1,"type":"array"}},"required":["agents"],"type":"object"})");
}

// Covers how the model is picked, with `VESK_MODEL` set to `other` throughout. The scoped
// variables are undone in reverse order, so settings of the same name can be stacked.
TEST(SpawnSubagents, SpawnArguments) {
  testkit::TempHome home;
  testkit::ScopedEnv provider("VESK_PROVIDER", "mlx");
  testkit::ScopedEnv model("VESK_MODEL", "other");
  {
    // The mlx variable wins over `other` here, and the inner block ends its effect before the next
    // case.
    testkit::ScopedEnv mlx("VESK_MLX_MODEL", "local-q4");
    EXPECT_EQ(spawn_one::spawn_args("l", "do it", home.path()),
              (std::vector<std::string>{"agent", "spawn", "--label", "l", "--prompt", "do it",
                                        "--provider", "mlx", "--model", "local-q4"}));
  }
  // With the mlx variable unset, the provider stays mlx and the model falls back to `other`.
  testkit::ScopedEnv mlx("VESK_MLX_MODEL", nullptr);
  EXPECT_EQ(spawn_one::spawn_args("l", "p", home.path()),
            (std::vector<std::string>{"agent", "spawn", "--label", "l", "--prompt", "p",
                                      "--provider", "mlx", "--model", "other"}));
  testkit::ScopedEnv anthropic("VESK_PROVIDER", "anthropic");
  // Set again to show that it has no say under another provider: the model is still `other`.
  testkit::ScopedEnv mlx2("VESK_MLX_MODEL", "local-q4");
  EXPECT_EQ(spawn_one::spawn_args("l", "p", home.path()),
            (std::vector<std::string>{"agent", "spawn", "--label", "l", "--prompt", "p",
                                      "--provider", "anthropic", "--model", "other"}));
}

// Writes metas and sessions straight into a store under the temporary home, so waiting and reading
// are tested without any running agent.
TEST(SpawnSubagents, WaitAndResults) {
  testkit::TempHome home;
  testkit::ScopedEnv root("VESK_AGENTS_ROOT", (home.path() / "agents").c_str());
  agent::store::AgentMeta a{.id = "a", .state = agent::store::AgentState::NeedsInput};
  agent::store::AgentMeta b{.id = "b", .state = agent::store::AgentState::Done};
  ASSERT_TRUE(agent::store::save_meta(a));
  ASSERT_TRUE(agent::store::save_meta(b));
  const auto start = std::chrono::steady_clock::now();
  // Neither state is Running, so the first round already finds both finished and no poll sleep is
  // needed.
  wait::wait_done({"a", "b"}, 60s, 10ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // ended by the states, not the limit
  wait::wait_done({"a", "missing"}, 50ms, 10ms);             // an unreadable meta waits it out
  // No ids means nothing to wait for, so this returns at once despite the 60 s limit.
  wait::wait_done({}, 60s);

  session::Session s("a", home.path());
  s.push_user("q");
  ASSERT_TRUE(agent::store::save_session("a", s));
  // The session exists but holds only a user message, which gives "(empty)" rather than "(no
  // session)".
  EXPECT_EQ(result::session_result("a"), "(empty)");
  s.push_assistant("  first answer \n", {});
  s.push_user("q2");
  // The newest assistant message is blank, so the search must go back past it and the second
  // question to the first answer, which comes back trimmed.
  s.push_assistant(" \n ", {});
  ASSERT_TRUE(agent::store::save_session("a", s));
  EXPECT_EQ(result::session_result("a"), "first answer");
  // This agent has a saved meta but no saved session; the meta alone does not count as one.
  EXPECT_EQ(result::session_result("b"), "(no session)");
}

}  // namespace
}  // namespace vesk::tool::spawn_subagents
