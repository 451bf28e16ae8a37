/*
 * Runs both commands in a temporary home, compares their output to the character, colour codes
 * included, and reads the saved files back. DefaultsFixture puts a project folder inside that
 * home, so the global and the local file are two paths in one tree. The bad arguments for the
 * defaults each get a new fixture, while the permission cases share one rules object and depend on
 * their order.
 */
#include "vesk/repl/commands/settings/defaults_cmd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/permissions/rules_io.h"

namespace vesk::repl::commands {
namespace {
namespace fs = std::filesystem;

// GoogleTest holds one stdout capture at a time, so calls must not be nested, and `f` has to
// return normally for the capture to be closed.
std::string capture(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  f();
  return ::testing::internal::GetCapturedStdout();
}

struct DefaultsFixture {
  // Declared before `loaded` so that the folder exists before the constructor body uses its path,
  // and is destroyed after it.
  testkit::TempHome home;
  config::LoadedConfig loaded;
  DefaultsFixture() {
    loaded.workdir = home.path() / "proj";
    // Creates the project folder but no .vesk in it, so a command without a scope flag starts out
    // with the global file as its target.
    fs::create_directories(loaded.workdir);
    // These stand for the running values; the tests check that they are shown and that saving does
    // not alter them.
    loaded.config.provider.default_ = "mlx";
    loaded.config.provider.model = "m1";
  }
  fs::path global() const { return home.path() / ".vesk/config.toml"; }
  fs::path local() const { return loaded.workdir / ".vesk/config.toml"; }
};

TEST(DefaultsCommand, UsageShowsRunningValuesAndTarget) {
  DefaultsFixture f;
  const std::string out = capture([&] { defaults_cmd::print_usage(f.loaded); });
  EXPECT_TRUE(
      out.starts_with("\x1b[33mCurrent defaults:\x1b[0m\n  provider: mlx\n  model: m1\n"
                      "\x1b[33mUsage:\x1b[0m\n"));
  EXPECT_TRUE(out.ends_with("\n  Without --local or --global, saves to global config.\n\n"));
  // An empty file is enough to switch the target, as only its existence is tested.
  testkit::write_file(f.local(), "");
  EXPECT_NE(capture([&] { defaults_cmd::print_usage(f.loaded); }).find("saves to local config"),
            std::string::npos);
}

TEST(DefaultsCommand, ArgumentGrammar) {
  struct Case {
    std::string args, output;
  };
  for (const Case& c : std::vector<Case>{
           {"model", "\x1b[31merror:\x1b[0m model requires a value\n\n"},
           {"provider", "\x1b[31merror:\x1b[0m provider requires a value\n\n"},
           {"model x --bogus", "\x1b[31merror:\x1b[0m unknown argument: --bogus\n\n"},
           {"Provider x", "\x1b[31merror:\x1b[0m unknown argument: Provider\n\n"},
       }) {
    // A new home for each case, so that the check for .vesk below cannot see what another case
    // left.
    DefaultsFixture f;
    EXPECT_EQ(capture([&] { defaults_cmd::run(c.args, f.loaded); }), c.output) << c.args;
    // An argument error must not even create the folder.
    EXPECT_FALSE(fs::exists(f.home.path() / ".vesk")) << c.args;
  }
  DefaultsFixture f;
  // The flag is consumed as the provider's value, so no scope is set and the save goes to the
  // global file.
  EXPECT_EQ(capture([&] { defaults_cmd::run("provider --local", f.loaded); }),
            "\x1b[32mSaved to:\x1b[0m " + f.global().string() + "\n\n");
  EXPECT_NE(testkit::read_file(f.global()).find("default = \"--local\""), std::string::npos);
  // The last flag wins. The local file does not exist yet, so only the flag can have led there.
  EXPECT_EQ(capture([&] { defaults_cmd::run("--global --local model m2", f.loaded); }),
            "\x1b[32mSaved to:\x1b[0m " + f.local().string() + "\n\n");
  EXPECT_NE(testkit::read_file(f.local()).find("model = \"m2\""), std::string::npos);
  // The new model is in the file, while the loaded configuration still has the old one.
  EXPECT_EQ(f.loaded.config.provider.model, "m1");
}

TEST(PermissionsCommand, FormsChangeRulesAndSave) {
  testkit::TempHome home;
  permissions::PermissionRules rules;
  // Starts from a mode that no case sets, so the check for accept-edits after the loop proves that
  // the command changed it.
  rules.mode = permissions::PermissionMode::Bypass;
  struct Case {
    std::string args, output;
  };
  // The cases run in order on the same rules; the repeated allow and deny lines are there for the
  // counts checked below.
  for (const Case& c : std::vector<Case>{
           {"mode", "\x1b[33mUsage:\x1b[0m /permissions mode <ask|accept-edits|auto|bypass>\n"},
           {"mode  auto", "\x1b[31mInvalid mode. Use: ask|accept-edits|auto|bypass\x1b[0m\n"},
           {"Mode auto", "\x1b[33mUsage:\x1b[0m /permissions [mode <m> | allow <p> | deny <p>]\n"},
           {"allow", "\x1b[33mUsage:\x1b[0m /permissions [mode <m> | allow <p> | deny <p>]\n"},
           {"mode acceptEdits", "\x1b[32mMode set to: accept-edits\x1b[0m\n"},
           {"allow Bash(git *)", "\x1b[32mAdded allow rule: Bash(git *)\x1b[0m\n"},
           {"allow Bash(git *)", "\x1b[32mAdded allow rule: Bash(git *)\x1b[0m\n"},
           {"deny \"rm\"", "\x1b[32mAdded deny rule: \"rm\"\x1b[0m\n"},
           {"deny \"rm\"", "\x1b[32mAdded deny rule: \"rm\"\x1b[0m\n"},
       })
    EXPECT_EQ(capture([&] { permissions_cmd::run(c.args, rules); }), c.output) << c.args;
  // "acceptEdits" was accepted as another spelling, and it is printed as "accept-edits".
  EXPECT_EQ(rules.mode, permissions::PermissionMode::AcceptEdits);
  // Two equal allow commands leave one rule, whereas two equal deny commands leave two.
  EXPECT_EQ(rules.allow, std::vector<std::string>{"Bash(git *)"});
  EXPECT_EQ(rules.deny, (std::vector<std::string>{"\"rm\"", "\"rm\""}));
  EXPECT_TRUE(fs::exists(home.path() / ".vesk/permissions.toml"));
  EXPECT_EQ(capture([&] { permissions_cmd::print_status(rules); }),
            "\x1b[33mCurrent permissions:\x1b[0m\n  mode: accept-edits\n  allow rules:\n"
            "    - Bash(git *)\n  deny rules:\n    - \"rm\"\n    - \"rm\"\n\n"
            "\x1b[33mUsage:\x1b[0m\n  /permissions mode <ask|accept-edits|auto|bypass>\n"
            "  /permissions allow \"<pattern>\"\n  /permissions deny \"<pattern>\"\n\n");
  // Default rules have both lists empty, which is the one case that prints this line.
  EXPECT_NE(capture([&] { permissions_cmd::print_status({}); }).find("  (no custom rules)\n"),
            std::string::npos);
}

// A rule added during a run started with a one-run mode (`--pm auto`) keeps the mode the file
// holds, or for a new file the session's own mode, so later sessions do not start in that mode.
TEST(PermissionsCommand, AddedRulesKeepTheFilesModeNotTheRunsMode) {
  testkit::TempHome home;
  const fs::path file = home.path() / ".vesk/permissions.toml";
  permissions::PermissionRules run_rules;
  run_rules.mode = permissions::PermissionMode::Auto;
  // No rules file exists yet, so the mode comes from the last argument: the stricter of ask and
  // auto is ask. The captured text is dropped, since only the file matters here.
  capture([&] {
    permissions_cmd::run("allow Bash(ls*)", run_rules, permissions::PermissionMode::Ask);
  });
  auto created = permissions::read_toml(file);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->mode, permissions::PermissionMode::Ask);
  EXPECT_EQ(created->allow, std::vector<std::string>{"Bash(ls*)"});

  // Now the file exists and says ask. The session moves to bypass and no file mode is passed, so
  // ask can only come from the file itself.
  run_rules.mode = permissions::PermissionMode::Bypass;
  capture([&] { permissions_cmd::run("deny Bash(curl*)", run_rules); });
  auto kept = permissions::read_toml(file);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->mode, permissions::PermissionMode::Ask);
  EXPECT_EQ(kept->deny, std::vector<std::string>{"Bash(curl*)"});
  // Saving worked on a copy, so the session keeps its bypass.
  EXPECT_EQ(run_rules.mode, permissions::PermissionMode::Bypass);

  // The mode command, unlike an added rule, does replace the mode in the file.
  capture([&] { permissions_cmd::run("mode auto", run_rules); });
  EXPECT_EQ(permissions::read_toml(file)->mode, permissions::PermissionMode::Auto);
}

}  // namespace
}  // namespace vesk::repl::commands
