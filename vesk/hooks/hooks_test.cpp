// The hooks file reader, matcher selection, shell-like word splitting, the answer protocol and
// real hook processes.
#include "vesk/hooks/hooks.h"

#include <gtest/gtest.h>

#include <thread>

#include "testkit/temp_home.h"
#include "vesk/log/testing.h"

namespace vesk::hooks {
namespace {

using nlohmann::json;

TEST(HooksFile, LoadsWholeOrNotAtAll) {
  testkit::TempDir dir;
  const auto path = dir.path() / "hooks.toml";
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    std::size_t pre_commands;  // selected for "bash"
  };
  const Case cases[] = {
      {"no hooks table", "x = 1\n", true, 0},
      {"two groups",
       "[[hooks.PreToolUse]]\nmatcher = \"bash\"\nhooks = [{type = \"command\", command = \"a\"},"
       " {type = \"Command\", command = \"b\"}]\n[[hooks.pre_tool_use_other]]\n"
       "[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = \"c\", timeout = 0}]\n",
       true, 2},
      {"second key", "[[hooks.pre_tool]]\nhooks = [{type = \"command\", command = \"a\"}]\n", true,
       1},
      {"both keys", "[[hooks.PreToolUse]]\n[[hooks.pre_tool]]\n", false, 0},
      {"no command", "[[hooks.PostToolUse]]\nhooks = [{type = \"command\"}]\n", false, 0},
      {"negative timeout",
       "[[hooks.PostToolUse]]\nhooks = [{type = \"command\", command = \"a\", timeout = -1}]\n",
       false, 0},
      {"single table", "[hooks.PreToolUse]\nmatcher = \"x\"\n", false, 0},
  };
  for (const Case& c : cases) {
    testkit::write_file(path, c.text);
    auto events = config::load_from(path);
    ASSERT_EQ(events.has_value(), c.ok) << c.name;
    if (!events) {
      EXPECT_TRUE(events.error().starts_with("parse " + path.string() + ": ")) << events.error();
      continue;
    }
    EXPECT_EQ(config::matching_commands(events->pre_tool_use, "bash").size(), c.pre_commands)
        << c.name;
  }
  testkit::write_file(path,
                      "[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = \"c\", "
                      "timeout = 0}, {type = \"command\", command = \"d\"}]\n");
  auto events = config::load_from(path);
  ASSERT_TRUE(events);
  EXPECT_EQ(config::matching_commands(events->pre_tool_use, "read"),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"c", 0}, {"d", 60}}));
}

// A misspelt key or event is named with its place; the rest of the file still holds.
TEST(HooksFile, UnknownKeysAndEventsAreNamedAndTheRestHolds) {
  testkit::TempDir dir;
  const auto path = dir.path() / "hooks.toml";
  testkit::write_file(path,
                      "hook = 1\n"
                      "[[hooks.PreTooluse]]\nhooks = [{type = \"command\", command = \"deny\"}]\n"
                      "[[hooks.PreToolUse]]\nmatch = \"bash\"\n"
                      "hooks = [{type = \"command\", command = \"a\", timout = 5}]\n");
  std::vector<std::string> ignored;
  auto events = config::load_from(path, &ignored);
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(config::matching_commands(events->pre_tool_use, "bash"),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"a", 60}}));
  const std::string p = path.string();
  EXPECT_EQ(ignored, (std::vector<std::string>{
                         p + ": unknown key `hook` at line 1 column 1 is ignored",
                         p + ": unknown event `PreTooluse` at line 2 column 9 is ignored",
                         p + ": unknown key `match` at line 5 column 1 is ignored",
                         p + ": unknown key `timout` at line 6 column 44 is ignored",
                     }));
}

TEST(HooksFile, Matchers) {
  struct Case {
    std::optional<std::string> matcher;
    const char* tool;
    bool want;
  };
  for (const Case& c :
       {Case{std::nullopt, "x", true}, Case{"", "x", true}, Case{"edit", "multi_edit", true},
        Case{"^edit$", "multi_edit", false}, Case{"write|edit", "notebook_edit", true},
        Case{"*", "bash", false}, Case{"*", "*", true}, Case{"Bash", "bash", false}}) {
    EXPECT_EQ(config::matcher_matches(c.matcher, c.tool), c.want)
        << c.matcher.value_or("<none>") << " " << c.tool;
  }
}

TEST(HookRunner, WordSplitting) {
  using run::split_words;
  using W = std::vector<std::string>;
  EXPECT_EQ(split_words("a  b\tc"), (W{"a", "b", "c"}));
  EXPECT_EQ(split_words("'a b'\"c d\"e"), (W{"a bc de"}));
  EXPECT_EQ(split_words(R"("x\"y\$z\q")"), (W{R"(x"y$z\q)"}));
  EXPECT_EQ(split_words(R"(a\ b)"), (W{"a b"}));
  EXPECT_EQ(split_words("a # comment\nb"), (W{"a", "b"}));
  EXPECT_EQ(split_words("a#b"), (W{"a#b"}));
  EXPECT_EQ(split_words("$HOME; rm -rf x"), (W{"$HOME;", "rm", "-rf", "x"}));
  EXPECT_EQ(split_words("'open"), std::nullopt);
  EXPECT_EQ(split_words("trail\\"), std::nullopt);
  EXPECT_EQ(split_words("   "), W{});
}

TEST(HookRunner, Answers) {
  using D = HookDecision;
  struct Case {
    const char* text;
    std::optional<D> want;  // none: an error
  };
  const Case cases[] = {
      {R"({"continue":false})", D{D::Block{"hook blocked execution"}}},
      {R"({"continue":false,"stopReason":1,"reason":"r"})", D{D::Block{"hook blocked execution"}}},
      {R"({"continue":false,"reason":"r"})", D{D::Block{"r"}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny"}})", D{D::Block{"hook denied tool"}}},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow","updatedInput":null}})",
       D{D::ReplaceInput{nullptr}}},
      {R"({"continue":true})", D{D::Proceed{}}},
      {"[1]", D{D::Proceed{}}},
      {"nope", std::nullopt},
      {"{} {}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = run::parse_hook_response(c.text);
    ASSERT_EQ(d.has_value(), c.want.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(*d, *c.want) << c.text;
    } else {
      EXPECT_TRUE(d.error().starts_with("parse hook JSON: ")) << d.error();
    }
  }
}

TEST(HookRunner, Processes) {
  auto r = run::run_command_hook("sh -c 'cat; echo nope >&2; exit 2'", 5, json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hook exited exit code: 2: nope");
  // The payload arrives compact with sorted keys.
  auto echo = run::run_command_hook(
      R"(sh -c 'read -r p; printf "{\"hookSpecificOutput\":{\"updatedInput\":%s}}" "$p"')", 5,
      json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(
      *echo,
      (HookDecision{HookDecision::ReplaceInput{json::parse(R"({"a":{"c":3,"d":2},"b":1})")}}));
  EXPECT_EQ(run::run_command_hook("true", 5, json{{"big", std::string(1 << 20, 'x')}}),
            (HookDecision{HookDecision::Proceed{}}));
  EXPECT_EQ(run::run_command_hook("  ", 5, json::object()).error(), "empty hook command:   ");
  EXPECT_EQ(run::run_command_hook("'x", 5, json::object()).error(), "invalid hook command: 'x");
  EXPECT_TRUE(run::run_command_hook("/no/such/hook", 5, json::object())
                  .error()
                  .starts_with("spawn `/no/such/hook`: "));
}

TEST(HookRunner, PreToolStepsStopAtTheFirstBlock) {
  std::vector<MatcherGroup> groups = {
      {"^read$",
       {{true, "echo '{\"hookSpecificOutput\":{\"updatedInput\":{\"p\":2}}}'", 5},
        {true, "sh -c 'cat >/dev/null; exit 3'", 5},
        {true, "never-runs", 5}}}};
  auto out = run_pre_tool(groups, "read", json{{"p", 1}}, "id");
  EXPECT_TRUE(out.blocked);
  EXPECT_EQ(out.reason, "pre_tool hook failed: hook exited exit code: 3: ");
  auto other = run_pre_tool(groups, "write", json{{"p", 1}}, "id");
  EXPECT_FALSE(other.blocked);
  EXPECT_EQ(other.input, json({{"p", 1}}));
}

TEST(HooksFile, EveryEventIsReadSoABadValueAnywhereRejectsTheFile) {
  testkit::TempDir dir;
  const auto path = dir.path() / "hooks.toml";
  const std::string good =
      "[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = \"a\"}]\n";
  const char* events[][2] = {
      {"PreTurn", "pre_turn"},
      {"PostTurn", "post_turn"},
      {"SessionStart", "session_start"},
      {"SessionEnd", "session_end"},
      {"PreCompact", "pre_compact"},
      {"PostCompact", "post_compact"},
      {"UserPromptSubmit", "user_prompt"},
      {"PermissionRequest", "permission_request"},
      {"MonitorTick", "monitor_tick"},
      {"ScheduledTask", "scheduled_task"},
      {"Stop", nullptr},
      {"SubagentStop", "subagent_stop"},
      {"PostSetupWorktree", "post_setup_worktree"},
  };
  for (const auto& e : events) {
    for (const char* k : {e[0], e[1]}) {
      if (!k) continue;
      // A valid never-fired event keeps the file.
      testkit::write_file(path, good + "[[hooks." + k + "]]\nmatcher = \"x\"\n");
      auto ok = config::load_from(path);
      ASSERT_TRUE(ok) << k << ": " << ok.error();
      EXPECT_EQ(config::matching_commands(ok->pre_tool_use, "bash").size(), 1u);
      testkit::write_file(path, good + "[[hooks." + k + "]]\nmatcher = 5\n");
      auto bad = config::load_from(path);
      ASSERT_FALSE(bad) << k;
      EXPECT_NE(bad.error().find("struct MatcherGroup"), std::string::npos) << bad.error();
    }
    if (e[1]) {
      testkit::write_file(path, good + "[[hooks." + e[0] + "]]\n[[hooks." + e[1] + "]]\n");
      auto dup = config::load_from(path);
      ASSERT_FALSE(dup) << e[0];
      EXPECT_NE(dup.error().find(std::string("duplicate field `") + e[0] + "`"), std::string::npos)
          << dup.error();
    }
  }
  testkit::write_file(path, "[[hooks.PostToolUse]]\nhooks = [{type = \"command\"}]\n");
  EXPECT_NE(config::load_from(path).error().find("struct variant HookHandlerToml::Command"),
            std::string::npos);
  testkit::write_file(path, "hooks = 1\n");
  EXPECT_NE(config::load_from(path).error().find("struct HookEventsToml"), std::string::npos);

  testkit::TempHome home;
  EXPECT_EQ(config::config_path(), home.path() / ".vesk" / "hooks.toml");
  testkit::write_file(*config::config_path(), good + "[[hooks.SessionStart]]\nmatcher = 1\n");
  EXPECT_TRUE(config::load().pre_tool_use.empty());
  testkit::write_file(*config::config_path(), good);
  EXPECT_EQ(config::load().pre_tool_use.size(), 1u);
}

TEST(HookRunner, SignalsReadAsShellExitCodesAndZeroTimeoutWaitsOneSecond) {
  auto killed = run::run_command_hook("sh -c 'kill -9 $$'", 5, json::object());
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "hook exited exit code: 137: ");
  const auto start = std::chrono::steady_clock::now();
  auto slow = run::run_command_hook("sleep 30", 0, json::object());
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "hook timed out after 0s: sleep 30");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_EQ(run::parse_hook_response(R"({"hookSpecificOutput":{"updatedInput":null}})"),
            (HookDecision{HookDecision::ReplaceInput{nullptr}}));
}

// A hook that never reads a payload larger than the pipe holds, or whose turn is interrupted,
// ends with its whole process group within its limit.
TEST(HookRunner, StuckAndInterruptedHooksAreKilledWithTheirGroup) {
  testkit::TempDir dir;
  const std::string marker = log::testing::unique_marker("hookstuck");
  const std::string script = (dir.path() / (marker + ".sh")).string();
  testkit::write_file(script, "(exec -a " + marker + "-child sleep 300) &\nwait\n");
  const json big = {{"content", std::string(300 * 1024, 'x')}};
  const auto start = std::chrono::steady_clock::now();
  auto r = run::run_command_hook("bash " + script, 1, big);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("hook timed out after 1s")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  for (int i = 0; i < 200 && log::testing::pgrep_finds(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(log::testing::pgrep_finds(marker));

  std::atomic<bool> interrupt{false};
  std::thread raiser([&] {
    for (int i = 0; i < 400 && !log::testing::pgrep_finds(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    interrupt = true;
  });
  auto i = run::run_command_hook("bash " + script, 600, json::object(), RunControl{{}, &interrupt});
  raiser.join();
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error(), "hook interrupted: bash " + script);
  for (int k = 0; k < 200 && log::testing::pgrep_finds(marker); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(log::testing::pgrep_finds(marker));
}

TEST(HookRunner, PostToolFailuresWarnInYellowAndSeeTheWholeOutput) {
  testkit::TempDir dir;
  const auto seen = dir.path() / "seen.json";
  std::vector<MatcherGroup> groups = {
      {std::nullopt,
       {{true, "sh -c 'cat > " + seen.string() + "'", 5},
        {true, "sh -c 'cat >/dev/null; echo broken >&2; exit 1'", 5}}}};
  const std::string output(100'000, 'o');
  ::testing::internal::CaptureStderr();
  run_post_tool(groups, "bash", json{{"command", "ls"}}, output, false, "call-1");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "\x1b[33mpost_tool hook warning: hook exited exit code: 1: broken\x1b[0m\n");
  const json payload = json::parse(testkit::read_file(seen));
  EXPECT_EQ(payload, (json{{"hook_event_name", "PostToolUse"},
                           {"tool_input", {{"command", "ls"}}},
                           {"tool_name", "bash"},
                           {"tool_response", {{"content", output}, {"is_error", false}}},
                           {"tool_use_id", "call-1"}}));
}

}  // namespace
}  // namespace vesk::hooks
