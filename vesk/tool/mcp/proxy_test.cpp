/*
 * Checks the name rule and then a Registry whose proxies talk to a real Python server. The manager
 * keeps state across the process, so the second test resets it after changing the configuration,
 * before building the next Registry, and once more at the end.
 */
#include "vesk/tool/mcp/proxy.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/tool/registry.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::tool::mcp {
namespace {

// In UTF-8 "é" is two bytes, so "t/é" becomes "t" and three underscores. The 70-letter server
// gives 5 + 70 + 2 + 1 = 78 bytes, cut to 64.
TEST(McpProxy, OfferedNames) {
  const std::string long_server(70, 's');
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"files", "read_text"}, "mcp__files__read_text"},
      {{"my.srv", "do it"}, "mcp__my_srv__do_it"},
      {{"a", "t/é"}, "mcp__a__t___"},
      {{long_server, "x"}, ("mcp__" + long_server).substr(0, 64)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(offered_name(in.first, in.second), want);
}

TEST(McpProxy, RegistryOffersProxiesThatCallTheConfiguredTool) {
  rt::init_runtime();
  testkit::TempHome home;
  vesk::mcp::reset_manager_for_tests();
  {
    Registry none;
    for (const auto& t : none.tools()) EXPECT_FALSE(t->name().starts_with("mcp__"));
  }
  vesk::mcp::McpServerConfig c;
  c.command = "/usr/bin/python3";
  c.args = {(testkit::source_dir() / "vesk/mcp/testdata/framed_server.py").string()};
  ASSERT_TRUE(vesk::mcp::save_servers(home.path() / ".vesk" / "mcp.toml", {{"py.srv", c}}));
  vesk::mcp::reset_manager_for_tests();
  Registry r;
  const Tool* echo = r.find("mcp__py_srv__echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->description(), "Echoes");
  EXPECT_EQ(echo->input_schema()["required"][0], "text");
  EXPECT_TRUE(echo->check_permissions({}).is_allow());
  EXPECT_FALSE(echo->is_concurrency_safe());
  EXPECT_EQ(echo->call({{"text", "hi"}}, "/", {}), ToolOutput::ok("echo: hi"));
  // The message names the configured "py.srv", not the "py_srv" of the offered name.
  EXPECT_EQ(echo->call(nlohmann::json::object(), "/", {}),
            ToolOutput::err("MCP py.srv/echo: invalid call — missing required argument 'text'"));
  EXPECT_NE(r.find("mcp__py_srv__nodesc"), nullptr);
  vesk::mcp::reset_manager_for_tests();
}

}  // namespace
}  // namespace vesk::tool::mcp
