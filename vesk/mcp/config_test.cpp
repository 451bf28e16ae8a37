/*
 * Checks the config code at three levels: parsing from strings, saving and loading through real
 * files, and the editing operations on a temporary home. Besides the values, the tests pin down
 * what failure leaves behind: a message with file and line, and an untouched file. They also fix
 * the limits of reading: unknown keys are dropped, while one wrong type rejects the whole
 * document.
 */
#include "vesk/mcp/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"

namespace vesk::mcp {
namespace {

// Never opened: the parser only puts it into its messages.
const std::filesystem::path kPath = "/h/.vesk/mcp.toml";

// Covers the accepted forms in one document: a full table, an empty one, a quoted name, the table
// spelling of default_scope and a positional array. The unknown keys at the top and inside fs must
// not cause a fault.
TEST(McpConfig, ReadsFieldsDefaultsAndForms) {
  auto doc = parse_mcp_toml(R"(
unknown_top = 1
[servers.fs]
command = "npx"
args = ["-y", "pkg"]
env = { K = "v" }
timeout_secs = 5
tool_timeouts = { slow = 0 }
allow = ["read_*"]
deny = ["write"]
default_scope = "deny"
junk = "dropped"
[servers.empty]
[servers."a b"]
url = "http://x"
default_scope = { allow = {} }
[servers]
pos = ["cmd", ["a"], false, "http://u"]
)",
                            kPath);
  ASSERT_TRUE(doc) << doc.error();
  const auto& s = doc->servers;
  ASSERT_EQ(s.size(), 4u);
  const auto& fs = s.at("fs");
  EXPECT_EQ(fs.command, "npx");
  EXPECT_EQ(fs.args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(fs.env.at("K"), "v");
  EXPECT_EQ(fs.timeout_secs, 5u);
  // Zero is a value of its own and must not be taken for a missing entry.
  EXPECT_EQ(fs.tool_timeouts.at("slow"), 0u);
  EXPECT_EQ(fs.default_scope, ScopeDefault::Deny);
  // A header without keys gives exactly the default record, so it is enabled with scope Allow.
  EXPECT_EQ(s.at("empty"), McpServerConfig{});
  EXPECT_EQ(s.at("a b").default_scope, ScopeDefault::Allow);
  EXPECT_EQ(s.at("pos").command, "cmd");
  EXPECT_FALSE(s.at("pos").enabled);
  EXPECT_EQ(s.at("pos").url, "http://u");
  // The array stops after url, so the later fields keep their defaults.
  EXPECT_TRUE(s.at("pos").deny.empty());
}

TEST(McpConfig, TypeFaultsFailTheWholeFile) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Each text has one fault and a fragment its message must contain. The first shows that "Allow"
  // with a capital is no valid scope; the third that two keys in the scope table are too many.
  const Case cases[] = {
      {"[servers.a]\ndefault_scope = \"Allow\"\n", "expected `allow` or `deny`"},
      {"[servers.a]\ndefault_scope = 3\n", "enum ScopeDefault"},
      {"[servers.a]\ndefault_scope = { allow = {}, deny = {} }\n", "enum ScopeDefault"},
      {"[servers.a]\ntimeout_secs = -1\n", "u64"},
      {"[servers.a]\ntimeout_secs = 2.5\n", "u64"},
      {"[servers.a]\nenabled = \"yes\"\n", "a boolean"},
      {"[servers]\na = \"str\"\n", "struct McpServerConfig"},
      {"[servers.a]\nargs = [1]\n", "a string"},
  };
  for (const Case& c : cases) {
    auto r = parse_mcp_toml(c.text, kPath);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with("parse /h/.vesk/mcp.toml: ")) << r.error();
    EXPECT_NE(r.error().find(c.says), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("line "), std::string::npos) << r.error();
  }
}

TEST(McpConfig, SyntaxErrorNeverQuotesTheLine) {
  auto r = parse_mcp_toml("[servers.a]\nauth_token = \"s3cr3t\nurl = 1\n", kPath);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("s3cr3t"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();
}

// The names and values are picked to need quoting: a space in a server name, a dot in a tool name,
// quotes inside an argument. Full equality after loading shows that none is lost or split.
TEST(McpConfig, SaveRoundTripsOwnerOnlyAndRefusesHugeLimits) {
  testkit::TempHome home;
  const auto path = home.path() / ".vesk" / "mcp.toml";
  McpServerConfig c;
  c.command = "srv";
  c.args = {"x y", "\"q\""};
  c.url = "http://h/mcp";
  c.auth_token = "tok";
  c.headers = {{"X-Key", "v"}};
  c.env = {{"A B", "1"}};
  c.timeout_secs = 9;
  c.tool_timeouts = {{"t.x", 3}};
  c.allow = {"a*"};
  c.default_scope = ScopeDefault::Deny;
  Servers in{{"odd name", c}, {"plain", McpServerConfig{}}};
  ASSERT_TRUE(save_servers(path, in));
  auto back = load_all_servers_from(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, in);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testkit::read_file(path);
  // Plain keys keep their declared order; optional ones appear only when set.
  EXPECT_LT(text.find("command ="), text.find("args ="));
  // find() returns the first hit, which lies in "odd name", the server sorted before "plain" and
  // the one that has a url.
  EXPECT_LT(text.find("enabled ="), text.find("url ="));
  EXPECT_LT(text.find("deny ="), text.find("default_scope ="));
  // Searches from the header of "plain" onwards, past the timeout set for the other server.
  EXPECT_EQ(text.find("timeout_secs", text.find("[servers.plain]")), std::string::npos);

  // 2^63 is one above the largest TOML integer. The save must fail while rendering, before the
  // file is replaced.
  in["plain"].timeout_secs = std::uint64_t{1} << 63;
  auto huge = save_servers(path, in);
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("9223372036854775808"), std::string::npos);
  EXPECT_EQ(*load_all_servers_from(path), *back);  // left as it was
}

TEST(McpConfig, FilterKeepsEnabledServersWithACommandOrUrl) {
  testkit::TempHome home;
  const auto path = home.path() / "m.toml";
  testkit::write_file(path,
                      "[servers.on]\ncommand = \"c\"\n[servers.off]\ncommand = \"c\"\nenabled = "
                      "false\n[servers.bare]\n[servers.url]\nurl = \"\"\n");
  auto all = load_all_servers_from(path);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);
  auto usable = load_servers_from(path);
  // "off" is disabled and "bare" has neither command nor url. "url" stays although its value is
  // empty, because being set is what counts.
  EXPECT_EQ(usable.size(), 2u);
  EXPECT_TRUE(usable.contains("on"));
  EXPECT_TRUE(usable.contains("url"));
  testkit::write_file(path, "[servers.a\n");
  // The same broken file would be an error from load_all_servers_from; the filtered loader gives
  // an empty map instead.
  EXPECT_TRUE(load_servers_from(path).empty());
  auto missing = load_all_servers_from(home.path() / "none.toml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read ")) << missing.error();
}

TEST(McpConfig, EditingOperations) {
  // Must exist before the first edit, because the operations take no path and find the file
  // through the home directory.
  testkit::TempHome home;
  const auto path = home.path() / ".vesk" / "mcp.toml";
  // With no file, an edit succeeds with false and creates nothing; only add_server starts a file.
  auto gone = remove_server("x");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->second);
  EXPECT_FALSE(set_scope("x", "t", true)->second);
  EXPECT_FALSE(std::filesystem::exists(path));

  McpServerConfig c;
  c.command = "a";
  c.auth_token = "secret";
  c.deny = {"t"};
  ASSERT_EQ(*add_server("s", c), path);
  // The first call moves t from deny to allow, the second gives [t, u], and the third takes t out
  // and appends it again: [u, t].
  ASSERT_TRUE(set_scope("s", "t", true)->second);
  ASSERT_TRUE(set_scope("s", "u", true)->second);
  ASSERT_TRUE(set_scope("s", "t", true)->second);
  auto s = load_all_servers_from(path)->at("s");
  EXPECT_EQ(s.allow, (std::vector<std::string>{"u", "t"}));
  EXPECT_TRUE(s.deny.empty());
  ASSERT_TRUE(set_enabled("s", false)->second);
  // Disabling twice still returns true, since the flag tells whether the server was found.
  ASSERT_TRUE(set_enabled("s", false)->second);
  EXPECT_FALSE(load_all_servers_from(path)->at("s").enabled);
  McpServerConfig fresh;
  fresh.command = "b";
  // Adding under a used name replaces the record, so the old token and allow list are gone.
  ASSERT_TRUE(add_server("s", fresh));
  EXPECT_EQ(load_all_servers_from(path)->at("s"), fresh);
  EXPECT_TRUE(remove_server("s")->second);
  EXPECT_TRUE(load_all_servers_from(path)->empty());

  testkit::write_file(path, "# note\n[servers.k]\ncommand = \"c\"\nextra = 1\n");
  ASSERT_TRUE(set_enabled("k", true)->second);
  // Even an edit that changes no value rewrites the file from the records, which drops the comment
  // and the unknown key.
  const std::string text = testkit::read_file(path);
  EXPECT_EQ(text.find("# note"), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  testkit::write_file(path, "[servers.k\n");
  // Tests the expected itself, not its flag: a file that can't be parsed is an error, and its
  // bytes must stay as they were.
  EXPECT_FALSE(set_enabled("k", true));
  EXPECT_EQ(testkit::read_file(path), "[servers.k\n");
}

}  // namespace
}  // namespace vesk::mcp
