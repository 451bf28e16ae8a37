// Tests of the permission decision: agent-mode gate, rule shapes, modes and the heuristics.
#include "vesk/permissions/permissions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/util/platform.h"

namespace vesk::permissions {
namespace {

using nlohmann::json;

TEST(PermissionCheck, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    PermissionMode mode;
    AgentMode agent;
    const char* tool;
    json input;
    CheckOutcome want;
  };
  const json ls = {{"command", "ls -la"}};
  const json rm = {{"command", "rm -rf build"}};
  const Case cases[] = {
      {"plan refuses writes despite an allow rule",
       {"Write(*)"},
       {},
       PermissionMode::Bypass,
       AgentMode::Plan,
       "write",
       {{"path", "a"}},
       CheckOutcome::Deny},
      {"plan lets reads reach the mode",
       {},
       {},
       PermissionMode::Bypass,
       AgentMode::Plan,
       "read",
       {{"path", "a"}},
       CheckOutcome::Allow},
      {"plan passes a listing",
       {},
       {},
       PermissionMode::Bypass,
       AgentMode::Plan,
       "bash",
       ls,
       CheckOutcome::Allow},
      {"review refuses a removal",
       {},
       {},
       PermissionMode::Bypass,
       AgentMode::Review,
       "bash",
       rm,
       CheckOutcome::Deny},
      {"deny prefix wins over allow prefix",
       {"Bash(git *"},
       {"Bash(git push*"},
       PermissionMode::Ask,
       AgentMode::Build,
       "bash",
       {{"command", "git push origin"}},
       CheckOutcome::Deny},
      {"allow prefix",
       {"Bash(git *"},
       {"Bash(git push*"},
       PermissionMode::Ask,
       AgentMode::Build,
       "bash",
       {{"command", "git status"}},
       CheckOutcome::Allow},
      {"bare name in capitals",
       {"BASH"},
       {},
       PermissionMode::Ask,
       AgentMode::Build,
       "bash",
       ls,
       CheckOutcome::Allow},
      {"lower-case tool-wide rule matches nothing",
       {"bash(*)"},
       {},
       PermissionMode::Ask,
       AgentMode::Build,
       "bash",
       ls,
       CheckOutcome::Ask},
      {"exact call pattern",
       {"Bash(ls)"},
       {},
       PermissionMode::Ask,
       AgentMode::Build,
       "bash",
       {{"command", "ls -l"}},
       CheckOutcome::Ask},
      {"lone star denies everything",
       {},
       {"*"},
       PermissionMode::Bypass,
       AgentMode::Yolo,
       "web_fetch",
       json::object(),
       CheckOutcome::Deny},
      {"empty rule matches nothing",
       {},
       {""},
       PermissionMode::Bypass,
       AgentMode::Yolo,
       "read",
       json::object(),
       CheckOutcome::Allow},
      {"accept-edits asks for bash",
       {},
       {},
       PermissionMode::AcceptEdits,
       AgentMode::Build,
       "bash",
       ls,
       CheckOutcome::Ask},
      {"accept-edits allows edits",
       {},
       {},
       PermissionMode::AcceptEdits,
       AgentMode::Build,
       "edit",
       json::object(),
       CheckOutcome::Allow},
      {"auto asks for rm inside a word",
       {},
       {},
       PermissionMode::Auto,
       AgentMode::FastLocal,
       "bash",
       {{"command", "terraform plan"}},
       CheckOutcome::Ask},
      {"auto allows a relative write",
       {},
       {},
       PermissionMode::Auto,
       AgentMode::FastLocal,
       "write",
       {{"path", "src/a.cpp"}},
       CheckOutcome::Allow},
      {"auto asks for a new absolute path",
       {},
       {},
       PermissionMode::Auto,
       AgentMode::FastLocal,
       "write",
       {{"path", "/nonexistent-dir/x"}},
       CheckOutcome::Ask},
      {"auto allows /tmp",
       {},
       {},
       PermissionMode::Auto,
       AgentMode::FastLocal,
       "write",
       {{"path", "/tmp/new-file-x"}},
       CheckOutcome::Allow},
  };
  for (const Case& c : cases) {
    PermissionRules rules{c.allow, c.deny, c.mode};
    EXPECT_EQ(check(rules, c.agent, c.tool, c.input, std::filesystem::path("/work")), c.want)
        << c.name;
  }
}

TEST(PermissionCheck, FormatCallAndCapitalize) {
  EXPECT_EQ(format_call("bash", json::object()), "Bash()");
  EXPECT_EQ(format_call("grep", {{"pattern", 3}}), "Grep()");
  EXPECT_EQ(format_call("web_fetch", {{"url", "x"}}), "Web_fetch()");
  EXPECT_EQ(format_call("write", {{"path", "src/main.rs"}}), "Write(src/main.rs)");
  EXPECT_EQ(capitalize(""), "");
  EXPECT_EQ(capitalize("éa"), "Éa");
  EXPECT_EQ(capitalize("ßx"), "SSx");
}

TEST(PermissionModes, ParseAndMap) {
  EXPECT_EQ(permission_mode_from_str("acceptEdits"), PermissionMode::AcceptEdits);
  EXPECT_EQ(permission_mode_from_str("bypass-permissions"), PermissionMode::Bypass);
  EXPECT_EQ(permission_mode_from_str("Ask"), std::nullopt);
  EXPECT_EQ(agent_mode_from_str("plan-readonly"), AgentMode::Plan);
  EXPECT_EQ(label(AgentMode::FastLocal), "FAST");
  AgentMode m = AgentMode::Debug;
  for (int i = 0; i < 7; ++i) m = cycle(m);
  EXPECT_EQ(m, AgentMode::Debug);
  EXPECT_EQ(cycle(AgentMode::Yolo), AgentMode::Ask);
  EXPECT_FALSE(is_write_tool("Write"));
}

TEST(PermissionRules, AddAllowAndSaveGlobal) {
  PermissionRules r;
  r.add_allow("Bash(*)");
  r.add_allow("Bash(*)");
  EXPECT_EQ(r.allow, std::vector<std::string>{"Bash(*)"});
  auto path = r.save_global();
  ASSERT_TRUE(path) << path.error().display();
  std::ifstream in(*path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "mode = \"accept-edits\"\nallow = [\n    \"Bash(*)\",\n]\ndeny = []\n");
}

}  // namespace
}  // namespace vesk::permissions
