/*
 * Drives the `/mcp` command end to end: argument text goes in, coloured lines come out, and both
 * the config file and the live server manager change behind them. The tests compare that output
 * byte for byte and then look at the file or the instance state. Each test gets a temporary home,
 * so edits land in its own mcp.toml. Within a test the order of calls matters, because every
 * command works on the file and connections left by the ones before it.
 */
#include "vesk/mcp/command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/mcp/manager.h"

namespace vesk::mcp {
namespace {

// The manager's state outlives a single test, so it is reset on both sides. The home is a member:
// it exists before SetUp runs and is removed only after TearDown has reset the manager.
class McpCommand : public ::testing::Test {
 protected:
  void SetUp() override { reset_manager_for_tests(); }
  void TearDown() override { reset_manager_for_tests(); }
  // Folds both results into one string: the printed lines, then "ERROR " and the message if the
  // call failed. A test can thus tell a returned error from a red line, which counts as success.
  std::string run(const std::string& args) {
    std::ostringstream o;
    auto r = run_mcp_command(args, o);
    if (!r) o << "ERROR " << r.error();
    return o.str();
  }
  std::string path() const { return (home_.path() / ".vesk" / "mcp.toml").string(); }
  // The colour reset comes before the newline, so a line printed without the reset, or with it
  // after the newline, fails the comparison.
  static std::string red(const std::string& s) { return "\x1b[31m" + s + "\x1b[0m\n"; }
  static std::string green(const std::string& s) { return "\x1b[32m" + s + "\x1b[0m\n"; }
  static std::string yellow(const std::string& s) { return "\x1b[33m" + s + "\x1b[0m\n"; }
  static std::string cyan(const std::string& s) { return "\x1b[36m" + s + "\x1b[0m\n"; }
  testkit::TempHome home_;
};

const char* kUsage =
    "Usage:\n"
    "  /mcp list\n"
    "  /mcp add <name> <command> [args...]\n"
    "  /mcp remove <name>\n"
    "  /mcp test <name>\n"
    "  /mcp auth [<name> [token]]\n"
    "  /mcp refresh <name>          re-list tools now, report what changed\n"
    "  /mcp restart <name>          drop the connection; reconnect on next use\n"
    "  /mcp enable|disable <name>   flip the server on/off without deleting it\n"
    "  /mcp allow|deny <name> <tool>  grant or block ONE tool (deny always wins)\n"
    "  /mcp scope <name>            show the permission rules in force\n";

// Blank input gives plain usage, while an unknown word gets a red line first. A known subcommand
// short of arguments prints only its own usage line: "add srv" has a name but no command, "allow
// s" a server but no tool.
TEST_F(McpCommand, UsageAndArgumentChecks) {
  EXPECT_EQ(run(""), kUsage);
  EXPECT_EQ(run("   "), kUsage);
  EXPECT_EQ(run("foo"), red("unknown /mcp subcommand: foo") + kUsage);
  const std::pair<const char*, const char*> usage[] = {
      {"add srv", "usage: /mcp add <name> <command> [args...]"},
      {"remove", "usage: /mcp remove <name>"},
      {"test", "usage: /mcp test <name>"},
      {"refresh", "usage: /mcp refresh <name>"},
      {"restart", "usage: /mcp restart <name>"},
      {"disable", "usage: /mcp disable <name>"},
      {"allow s", "usage: /mcp allow <server> <tool>   (tool may end in '*')"},
      {"scope", "usage: /mcp scope <server>"},
  };
  for (const auto& [args, line] : usage) EXPECT_EQ(run(args), red(line)) << args;
}

// One running story on a single file: the scope output near the end depends on the allow and deny
// calls above it.
TEST_F(McpCommand, EditsTheFile) {
  EXPECT_EQ(run("list"), cyan("no MCP servers in " + path()));
  EXPECT_EQ(run("rm x"), yellow("no server named 'x' in " + path()));
  EXPECT_EQ(run("add zeta npx -y pkg"), green("MCP server 'zeta' saved to " + path()));
  EXPECT_EQ(run("add alpha srv"), green("MCP server 'alpha' saved to " + path()));
  // Servers sit in a map ordered by name, so alpha comes first although zeta was added first. With
  // no args the space after the command still remains.
  EXPECT_EQ(run("list"),
            "alpha [stdio, enabled]\n  command: srv \n"
            "zeta [stdio, enabled]\n  command: npx -y pkg\n" +
                cyan("2 server(s) in " + path()));
  EXPECT_EQ(run("allow zeta tool_x"),
            green("zeta/tool_x: allowed in " + path()) +
                cyan("deny rules still win — run `/mcp scope <server>` if it stays blocked"));
  EXPECT_EQ(run("deny zeta tool_x"), green("zeta/tool_x: denied in " + path()));
  // Denying tool_x took it out of the allow list that the earlier call had put it in, hence
  // "(none)" there.
  EXPECT_EQ(run("scope zeta"), cyan("zeta: default = Allow") + cyan("  allow: (none)") +
                                   cyan("  deny:  tool_x   (deny always wins)"));
  EXPECT_EQ(run("allow zeta a*"), green("zeta/a*: allowed in " + path()) +
                                      cyan("deny rules still win — run `/mcp scope <server>` if "
                                           "it stays blocked"));
  // One allow entry is enough to turn the list into a whitelist, even with the default at Allow,
  // and the extra last line says so.
  EXPECT_EQ(run("scope zeta"),
            cyan("zeta: default = Allow") + cyan("  allow: a*") +
                cyan("  deny:  tool_x   (deny always wins)") +
                cyan("  allow list is non-empty ⇒ every tool NOT listed above is denied"));
  EXPECT_EQ(run("disable zeta"), green("zeta: disabled in " + path()));
  EXPECT_EQ(run("enable nope"), yellow("no server named 'nope' in " + path()));
  EXPECT_EQ(run("rm alpha"), green("removed 'alpha' from " + path()));
  EXPECT_EQ(run("scope alpha"), yellow("no server named 'alpha' in " + path()));
}

TEST_F(McpCommand, TokensAreStoredPrivatelyAndNeverShown) {
  EXPECT_EQ(run("auth"), cyan("MCP auth scaffold — store bearer tokens per server.") +
                             cyan("usage: /mcp auth <name> <token>  (writes " + path() + ")"));
  // Without a file, asking about a server is only a notice, but storing a token for it is a
  // returned error, as there is no entry to attach the token to.
  EXPECT_EQ(run("auth fs"), yellow("no config at " + path()));
  EXPECT_TRUE(run("auth fs s3cr3t").starts_with("ERROR read " + path()));
  run("add fs srv");
  EXPECT_EQ(run("auth nope tok"), red("unknown server 'nope'"));
  EXPECT_EQ(run("auth fs s3cr3t"), green("auth token saved for 'fs'"));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The token is kept twice: as the plain field and as a ready "Bearer" header. Changing one
  // without the other breaks this pair.
  auto cfg = load_all_servers_from(path())->at("fs");
  EXPECT_EQ(cfg.auth_token, "s3cr3t");
  EXPECT_EQ(cfg.headers.at("Authorization"), "Bearer s3cr3t");
  EXPECT_EQ(run("auth fs"), cyan("server 'fs': auth configured") +
                                cyan("transport: stdio (no HTTP auth headers sent)"));
  // Gathers the output of the commands that read the entry back, so one search covers them
  // together.
  std::string all;
  for (const char* a : {"list", "scope fs", "auth fs", "auth"}) all += run(a);
  EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
}

TEST_F(McpCommand, LiveServerCommands) {
  EXPECT_EQ(run("restart nope"), red("unknown MCP server 'nope'"));
  EXPECT_EQ(run("refresh nope"), red("unknown MCP server 'nope'"));
  EXPECT_EQ(run("test nope"),
            cyan("testing MCP server 'nope'…") + red("test failed: unknown MCP server 'nope'"));
  run("add py /usr/bin/python3 " +
      (testkit::source_dir() / "vesk/mcp/testdata/framed_server.py").string());
  // The commands above already made the manager load its server set, without py. The reset makes
  // the next command read the file again and find it.
  reset_manager_for_tests();
  // Only the start is compared, because the tool listing follows as JSON.
  const std::string t = run("test py");
  EXPECT_TRUE(t.starts_with(cyan("testing MCP server 'py'…") +
                            green("connected to 'py' — 3 tool(s) advertised") + "{\n  \"tools\""))
      << t;
  // The first refresh reports both tools as new, so `test` left no list to compare with. The
  // second finds the same two and says unchanged.
  EXPECT_EQ(run("refresh py"), green("py: 2 tool(s) \u00b7 +2 (echo, nodesc)"));
  EXPECT_EQ(run("refresh py"), cyan("py: 2 tool(s) \u00b7 unchanged"));
  EXPECT_EQ(run("restart py"),
            green("py: connection dropped, crash counter cleared") +
                cyan("it will reconnect on next use — run `/mcp test` to prove it comes back"));
  // Restart only drops the connection: the state stays Idle until some command needs the server.
  EXPECT_EQ(instance_state("py")->first.kind, McpState::Kind::Idle);
  EXPECT_EQ(run("disable py"), green("py: disabled in " + path()));
  // The set of servers is fixed for the process: the disabled one still starts on need.
  EXPECT_EQ(run("refresh py"), green("py: 2 tool(s) \u00b7 +2 (echo, nodesc)"));
}

}  // namespace
}  // namespace vesk::mcp
