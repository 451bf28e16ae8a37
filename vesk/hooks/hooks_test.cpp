// The hooks file reader, matcher selection, shell-like word splitting, the answer protocol and
// real hook processes.
#include "vesk/hooks/hooks.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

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

}  // namespace
}  // namespace vesk::hooks
