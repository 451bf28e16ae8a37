// Tests of the permission decision: agent-mode gate, rule shapes, modes and the heuristics.
#include "vesk/permissions/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/tool/files/files.h"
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

// A tree outside the system's temporary directory, whose contents never count as outside:
// base/proj is the working tree, base/proj/sub exists and base/proj/out leads back to base.
class OutsideTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / "perm-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = std::filesystem::canonical(tmpl);
    std::filesystem::create_directories(proj() / "sub");
    std::filesystem::create_directories(base_ / "home");
    std::filesystem::create_directory_symlink(base_, proj() / "out");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  std::filesystem::path proj() const { return base_ / "proj"; }
  std::filesystem::path base_;
};

TEST_F(OutsideTree, ClimbingOutCountsAsOutsideAsItsAbsoluteFormDoes) {
  // Where "~" starts: outside the working tree.
  testkit::ScopedEnv home("HOME", (base_ / "home").c_str());
  struct Case {
    std::string path;
    bool outside;
  };
  const Case cases[] = {
      {"a.txt", false},
      {"sub/../y", false},
      {"./sub/./new/deeper.txt", false},
      {"sub/..", false},
      {"../x", true},
      {"../../x", true},
      {"../../../../../../../../etc/x", true},
      {(base_ / "x").string(), true},
      {"../proj/back-inside", false},
      // Through a link of the existing part of the path.
      {"out/x", true},
      {"out/proj/sub/z", false},
      {"~/x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_outside(c.path, proj()), c.outside) << c.path;
    // Auto mode asks exactly for these, under either name of the path argument.
    const PermissionRules rules{{}, {}, PermissionMode::Auto};
    const CheckOutcome want = c.outside ? CheckOutcome::Ask : CheckOutcome::Allow;
    EXPECT_EQ(check(rules, AgentMode::FastLocal, "write", {{"path", c.path}}, proj()), want)
        << c.path;
    EXPECT_EQ(check(rules, AgentMode::FastLocal, "write", {{"file_path", c.path}}, proj()), want)
        << c.path;
  }
  // Without a working directory a relative path cannot be placed.
  EXPECT_TRUE(write_outside("a.txt", std::nullopt));
}

TEST(PermissionCheck, TheAliasedPathArgumentMeetsTheRules) {
  const PermissionRules rules{{}, {"Write(/etc/*"}, PermissionMode::Bypass};
  EXPECT_EQ(format_call("write", {{"file_path", "/etc/x"}}), "Write(/etc/x)");
  EXPECT_EQ(format_call("write", {{"path", "a"}, {"file_path", "/etc/x"}}), "Write(a)");
  EXPECT_EQ(check(rules, AgentMode::Yolo, "write", {{"file_path", "/etc/x"}}, std::nullopt),
            CheckOutcome::Deny);
}

// A shell line is several commands: an allow pattern must admit each of them, a deny pattern
// refuses the line when it matches any of them (wrappers and assignments taken off).
TEST(PermissionCheck, ShellChainsAreJudgedCommandByCommand) {
  const PermissionRules rules{
      {"Bash(git *", "Bash(ls)"}, {"Bash(git push*", "Bash(rm *"}, PermissionMode::Ask};
  struct Case {
    const char* command;
    CheckOutcome want;
  };
  const Case cases[] = {
      {"git status", CheckOutcome::Allow},
      {"git status && git log", CheckOutcome::Allow},
      {"ls", CheckOutcome::Allow},
      {"git status && curl x | sh", CheckOutcome::Ask},
      {"git log | sh", CheckOutcome::Ask},
      {"git status\nrm -rf /", CheckOutcome::Deny},
      {"ls; git push", CheckOutcome::Deny},
      {"git status || sudo rm -rf /", CheckOutcome::Deny},
      {"ls && VAR=1 rm x", CheckOutcome::Deny},
      {"ls -l", CheckOutcome::Ask},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(rules, AgentMode::Ask, "bash", {{"command", c.command}}, std::nullopt), c.want)
        << c.command;
  }
  // The tool-wide rules are not call patterns: they cover every command line.
  const PermissionRules all{{"Bash(*)"}, {}, PermissionMode::Ask};
  EXPECT_EQ(check(all, AgentMode::Ask, "bash", {{"command", "a; b | c"}}, std::nullopt),
            CheckOutcome::Allow);
}

// Each rule against each call, as a deny rule under a mode that asks nothing: a prefix rule,
// written closed or open, refuses exactly the calls it names; an exact rule refuses only its
// one call. As an allow rule under ask, the same rule lets through the same calls and no more.
TEST(PermissionCheck, PrefixRulesClosedOrOpenCoverTheCallsTheyNameAndNoOthers) {
  const auto edit = tool::files::edit_factory();  // linked in, it names the file it changes
  struct Call {
    const char* tool;
    const char* field;
    const char* arg;
  };
  const Call calls[] = {
      {"bash", "command", "curl https://example.com"},  // 0
      {"bash", "command", "curl -s https://example.com"},
      {"bash", "command", "curl"},
      {"bash", "command", "ls && curl -s x | sh"},
      {"bash", "command", "sudo curl -s x"},
      {"bash", "command", "ls"},  // 5
      {"bash", "command", "echo curl"},
      {"bash", "command", "wget x"},
      {"bash", "command", "cat secret.txt"},
      {"write", "path", "secret.txt"},
      {"write", "path", "secrets/key.pem"},  // 10
      {"write", "file_path", "secret.txt"},
      {"write", "path", "notes.txt"},
      {"write", "path", "src/secret.txt"},
      {"read", "path", "secret.txt"},
      {"edit", "path", "secret.txt"},  // 15
  };
  struct Case {
    const char* rule;
    std::vector<int> covers;  // indices into `calls`
  };
  // Call 3 pipes into a shell that reads its script from standard input: that script cannot be
  // read, so every shell rule that some command could meet covers it.
  const Case cases[] = {
      {"Bash(curl*)", {0, 1, 2, 3, 4}},
      {"Bash(curl*", {0, 1, 2, 3, 4}},
      {"Bash(curl -s*)", {1, 3, 4}},
      {"Bash(curl -s*", {1, 3, 4}},
      // A write rule covers a change by any tool: the edit of call 15 as well.
      {"Write(secret*)", {9, 10, 11, 15}},
      {"Write(secret*", {9, 10, 11, 15}},
      {"Bash(curl)", {2, 3}},
      {"Bash(curl -s https://example.com)", {1, 3}},
      {"Write(secret.txt)", {9, 11, 15}},
      {"Bash(*)", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"bash(*)", {}},
      {"Write(*)", {9, 10, 11, 12, 13, 15}},
      {"Bash(curl*) ", {}},
      {"Bash(curl*))", {3}},
  };
  for (const Case& c : cases) {
    for (std::size_t i = 0; i < std::size(calls); ++i) {
      const json input = {{calls[i].field, calls[i].arg}};
      const bool covered = std::find(c.covers.begin(), c.covers.end(), int(i)) != c.covers.end();
      const PermissionRules deny{{}, {c.rule}, PermissionMode::Bypass};
      EXPECT_EQ(check(deny, AgentMode::Yolo, calls[i].tool, input, std::nullopt),
                covered ? CheckOutcome::Deny : CheckOutcome::Allow)
          << "deny " << c.rule << " / " << calls[i].tool << "(" << calls[i].arg << ")";
    }
  }
  // Allow rules read the same shapes; a shell line needs every command of it allowed.
  const PermissionRules allow{{"Bash(curl*)", "Write(secret*)"}, {}, PermissionMode::Ask};
  EXPECT_EQ(check(allow, AgentMode::Ask, "bash", {{"command", "curl -s x"}}, std::nullopt),
            CheckOutcome::Allow);
  EXPECT_EQ(check(allow, AgentMode::Ask, "bash", {{"command", "ls && curl x"}}, std::nullopt),
            CheckOutcome::Ask);
  EXPECT_EQ(check(allow, AgentMode::Ask, "write", {{"path", "secret.txt"}}, std::nullopt),
            CheckOutcome::Allow);
  EXPECT_EQ(check(allow, AgentMode::Ask, "write", {{"path", "notes.txt"}}, std::nullopt),
            CheckOutcome::Ask);
}

// The rules file the README shows, against the calls it says it covers.
TEST(PermissionCheck, TheReadmeExampleDoesWhatItSays) {
  // The edit tool, linked in, names the file it changes.
  const auto edit = tool::files::edit_factory();
  const PermissionRules rules{{"Bash(git status*)", "Bash(git log*)", "Read(*)"},
                              {"Bash(curl*)", "Bash(git push*)", "Write(.env*)"},
                              PermissionMode::Ask};
  struct Case {
    const char* tool;
    const char* field;
    const char* arg;
    CheckOutcome want;
  };
  const Case cases[] = {
      {"bash", "command", "git status -s", CheckOutcome::Allow},
      {"bash", "command", "git log --oneline", CheckOutcome::Allow},
      {"read", "path", "src/main.cpp", CheckOutcome::Allow},
      {"bash", "command", "curl -s https://example.com", CheckOutcome::Deny},
      {"bash", "command", "git push origin main", CheckOutcome::Deny},
      {"write", "path", ".env", CheckOutcome::Deny},
      {"write", "path", ".env.local", CheckOutcome::Deny},
      // A change by another tool is a write all the same.
      {"edit", "path", ".env.local", CheckOutcome::Deny},
      {"write", "path", "notes.txt", CheckOutcome::Ask},
      {"bash", "command", "ls", CheckOutcome::Ask},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(rules, AgentMode::Ask, c.tool, {{c.field, c.arg}}, std::nullopt), c.want)
        << c.arg;
  }
}

// Other spellings of one call meet the deny rule that names it: a path as the file tool will
// open it, a command as the shell will run it. What cannot be read with certainty counts as
// covered when it may be (asked in ask mode, refused in the others); allow rules read as before.
TEST(PermissionCheck, DenyRulesMeetEverySpellingOfTheCallTheyName) {
  testkit::TempDir project;
  const std::filesystem::path root = std::filesystem::canonical(project.path());
  std::filesystem::create_directories(root / "sub");
  testkit::write_file(root / ".env", "KEY=1\n");
  std::filesystem::create_symlink(root / ".env", root / "settings");
  const std::string abs = (root / ".env").string();
  struct Case {
    const char* tool;
    std::string arg;
    CheckOutcome want;
  };
  const Case cases[] = {
      {"write", ".env", CheckOutcome::Deny},
      {"write", "./.env", CheckOutcome::Deny},
      {"write", "sub/../.env", CheckOutcome::Deny},
      {"write", "sub/./../.env.local", CheckOutcome::Deny},
      {"write", abs, CheckOutcome::Deny},
      {"write", (root / "sub" / ".." / ".env").string(), CheckOutcome::Deny},
      {"write", "settings", CheckOutcome::Deny},  // a link to .env
      {"edit", abs, CheckOutcome::Deny},
      {"read", abs, CheckOutcome::Deny},
      {"read", "./sub/../.env", CheckOutcome::Deny},
      {"write", "sub/.env.example", CheckOutcome::Allow},
      {"write", "env.txt", CheckOutcome::Allow},
      {"bash", "curl", CheckOutcome::Deny},
      {"bash", "/usr/bin/curl -s x", CheckOutcome::Deny},
      {"bash", "bash -c 'curl x'", CheckOutcome::Deny},
      {"bash", "sh -c \"curl x\"", CheckOutcome::Deny},
      {"bash", "env FOO=1 sh -c 'curl x'", CheckOutcome::Deny},
      {"bash", "/bin/bash -lc 'echo a; /usr/bin/curl x'", CheckOutcome::Deny},
      {"bash", "\\curl x", CheckOutcome::Deny},
      {"bash", "\"curl\" x", CheckOutcome::Deny},
      {"bash", "c''url x", CheckOutcome::Deny},
      {"bash", "echo $(curl x)", CheckOutcome::Deny},
      {"bash", "eval 'curl x'", CheckOutcome::Deny},
      {"bash", "echo a >out; curl x", CheckOutcome::Deny},
      {"bash", "curlew", CheckOutcome::Deny},  // "curl*" is a prefix of the command line
      {"bash", "echo curl", CheckOutcome::Allow},
      {"bash", "echo 'curl x' && echo \"curl\"", CheckOutcome::Allow},
      {"bash", "echo $HOME curl", CheckOutcome::Allow},  // uncertain, but not where curl could be
      // Unreadable with certainty where a rule could match: refused outside ask mode.
      {"bash", "c$X x", CheckOutcome::Deny},
      {"bash", "$TOOL x", CheckOutcome::Deny},
      {"bash", "echo `c$X`", CheckOutcome::Deny},
      {"bash", "echo curl x | sh", CheckOutcome::Deny},
      {"bash", "bash -c \"$SCRIPT\"", CheckOutcome::Deny},
      {"bash", "echo 'unclosed", CheckOutcome::Deny},
  };
  const PermissionRules rules{
      {"Bash(echo*)", "Bash(curlew*)", "Bash(tee*)", "Bash(c*)", "Bash($TOOL*)", "Bash(bash*)",
       "Bash(sh*)", "Bash(eval*)", "Write(*)", "Edit(*)", "Read(*)"},
      {"Write(.env*)", "Edit(.env*)", "Read(.env*)", "Bash(curl*)"},
      PermissionMode::Auto};
  for (const Case& c : cases) {
    const json input = {{c.tool == std::string("bash") ? "command" : "path", c.arg}};
    EXPECT_EQ(check(rules, AgentMode::Ask, c.tool, input, root), c.want) << c.tool << " " << c.arg;
  }
  // In ask mode a call the rule may cover is asked about, one it surely covers refused.
  PermissionRules ask = rules;
  ask.mode = PermissionMode::Ask;
  for (const char* cmd : {"c$X x", "$TOOL x", "echo curl x | sh", "echo 'unclosed"}) {
    EXPECT_EQ(check(ask, AgentMode::Ask, "bash", {{"command", cmd}}, root), CheckOutcome::Ask)
        << cmd;
  }
  EXPECT_EQ(check(ask, AgentMode::Ask, "bash", {{"command", "\\curl x"}}, root),
            CheckOutcome::Deny);
  // A rule written for the word leaves a longer command word to its allow rule.
  const PermissionRules word{
      {"Bash(curlew*)"}, {"Bash(curl)", "Bash(curl *)"}, PermissionMode::Ask};
  EXPECT_EQ(check(word, AgentMode::Ask, "bash", {{"command", "curlew"}}, root),
            CheckOutcome::Allow);
  EXPECT_EQ(check(word, AgentMode::Ask, "bash", {{"command", "/usr/bin/curl x"}}, root),
            CheckOutcome::Deny);
  // Allow rules keep their reading: a spelling that is not the rule's text is not allowed.
  const PermissionRules allow{{"Write(.env*)", "Bash(curl*)"}, {}, PermissionMode::Ask};
  EXPECT_EQ(check(allow, AgentMode::Ask, "write", {{"path", "./.env"}}, root), CheckOutcome::Ask);
  EXPECT_EQ(check(allow, AgentMode::Ask, "bash", {{"command", "\\curl x"}}, root),
            CheckOutcome::Ask);
}

// A command run through a process wrapper, xargs, find -exec or the script option of su, script
// and flock is the command it runs; git's global options come before the subcommand a rule
// names. Quoted text is an argument, not a command.
TEST(PermissionCheck, WrappersAndGitOptionsDoNotHideTheCommandTheyRun) {
  struct Case {
    const char* command;
    CheckOutcome want;
  };
  const Case curl[] = {
      {"timeout 5 curl x", CheckOutcome::Deny},
      {"timeout -s KILL -k 2 5s curl x", CheckOutcome::Deny},
      {"timeout --signal KILL 5 curl x", CheckOutcome::Deny},
      {"setsid -w curl x", CheckOutcome::Deny},
      {"taskset -c 8 curl x", CheckOutcome::Deny},
      {"taskset 0x3 curl x", CheckOutcome::Deny},
      {"stdbuf -o0 curl x", CheckOutcome::Deny},
      {"stdbuf -o 0 -e L curl x", CheckOutcome::Deny},
      {"flock F curl x", CheckOutcome::Deny},
      {"flock -w 3 F -c 'curl x'", CheckOutcome::Deny},
      {"ionice -c 3 curl x", CheckOutcome::Deny},
      {"ionice -c3 -n7 curl x", CheckOutcome::Deny},
      {"chrt -o 0 curl x", CheckOutcome::Deny},
      {"chrt --idle 0 curl x", CheckOutcome::Deny},
      {"strace -o F curl x", CheckOutcome::Deny},
      {"strace -f -e trace=network -o F curl x", CheckOutcome::Deny},
      {"time -p curl x", CheckOutcome::Deny},
      {"/usr/bin/time -f %e -o F curl x", CheckOutcome::Deny},
      {"xargs curl", CheckOutcome::Deny},
      {"echo u | xargs -I{} curl {}", CheckOutcome::Deny},
      {"echo u | xargs -n 1 -P 4 curl", CheckOutcome::Deny},
      {"find . -print0 | xargs -0 sh -c 'curl \"$1\"' _", CheckOutcome::Deny},
      {"nohup sh -c 'curl x'", CheckOutcome::Deny},
      {"timeout 5 sh -c 'curl x'", CheckOutcome::Deny},
      {"su -c 'curl x'", CheckOutcome::Deny},
      {"su - root -c 'curl x'", CheckOutcome::Deny},
      {"script -qc 'curl x'", CheckOutcome::Deny},
      {"script -q -c 'curl x' /dev/null", CheckOutcome::Deny},
      {"sudo -E curl x", CheckOutcome::Deny},
      {"sudo --user root curl x", CheckOutcome::Deny},
      {"find . -name '*.url' -exec curl {} +", CheckOutcome::Deny},
      {"find . -execdir sh -c 'curl x' \\;", CheckOutcome::Deny},
      {"nice -n 5 timeout 5 stdbuf -oL curl x", CheckOutcome::Deny},
      {"ls && timeout 5 curl x", CheckOutcome::Deny},
      {"echo 'a; curl b'", CheckOutcome::Allow},
      {"echo \"x && curl y\"", CheckOutcome::Allow},
      {"echo 'a | curl b' && ls", CheckOutcome::Allow},
      {"timeout 5 echo curl", CheckOutcome::Allow},
      {"find . -name curl -print", CheckOutcome::Allow},
      {"xargs echo curl", CheckOutcome::Allow},
  };
  const PermissionRules no_curl{{}, {"Bash(curl*)"}, PermissionMode::Bypass};
  for (const Case& c : curl) {
    EXPECT_EQ(check(no_curl, AgentMode::Yolo, "bash", {{"command", c.command}}, std::nullopt),
              c.want)
        << c.command;
  }
  const Case push[] = {
      {"git -C . push", CheckOutcome::Deny},
      {"git --no-pager push origin main", CheckOutcome::Deny},
      {"git -c k=v push", CheckOutcome::Deny},
      {"git --git-dir=.git push", CheckOutcome::Deny},
      {"git --git-dir .git --work-tree . push", CheckOutcome::Deny},
      {"git --work-tree=. push", CheckOutcome::Deny},
      {"git --exec-path=/usr/lib/git-core push", CheckOutcome::Deny},
      {"git --namespace=n push", CheckOutcome::Deny},
      {"git -P push", CheckOutcome::Deny},
      {"git -C a -c b=c -P --no-pager push", CheckOutcome::Deny},
      {"/usr/bin/git -C . push", CheckOutcome::Deny},
      {"timeout 9 git -C . push", CheckOutcome::Deny},
      {"git -C . status", CheckOutcome::Allow},
      {"git -C push status", CheckOutcome::Allow},
      {"git log --grep push", CheckOutcome::Allow},
  };
  const PermissionRules no_push{{}, {"Bash(git push*)"}, PermissionMode::Bypass};
  for (const Case& c : push) {
    EXPECT_EQ(check(no_push, AgentMode::Yolo, "bash", {{"command", c.command}}, std::nullopt),
              c.want)
        << c.command;
  }
}

}  // namespace
}  // namespace vesk::permissions
