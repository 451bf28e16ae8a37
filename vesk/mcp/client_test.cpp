// The stdio client, the manager and the call against a small Content-Length-framed server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/log/trace_emit.h"
#include "vesk/mcp/manager.h"

namespace vesk::mcp {
namespace {

// Located from the source directory, so the tests do not depend on the directory they are run
// from.
std::string fixture() {
  return (testkit::source_dir() / "vesk/mcp/testdata/framed_server.py").string();
}

// The mode is handed to the script as its argument and selects how the server behaves, so one
// script serves all the cases below.
McpServerConfig framed(const std::string& mode) {
  McpServerConfig c;
  c.command = "/usr/bin/python3";
  c.args = {fixture(), mode};
  return c;
}

// Configuration and spawn errors must come from spawn_stdio itself, before any handshake: a
// command of blanks alone counts as empty, and a program that cannot be found is named in the
// message.
TEST(McpStdio, SpawnChecksAndHandshake) {
  McpServerConfig blank;
  blank.command = "   ";
  EXPECT_EQ(McpClient::spawn_stdio(blank).error(), "stdio server requires non-empty command");
  McpServerConfig missing;
  missing.command = "no-such-program-here";
  EXPECT_TRUE(McpClient::spawn_stdio(missing).error().starts_with(
      "failed to spawn no-such-program-here: "));

  for (const char* mode : {"plain", "old"}) {
    auto c = McpClient::spawn_stdio(framed(mode));
    ASSERT_TRUE(c) << c.error();
    ASSERT_TRUE((*c)->initialize()) << mode;
    auto tools = (*c)->request("tools/list", Json::object());
    ASSERT_TRUE(tools) << tools.error();
    // The raw reply holds three entries, while the manager's listing further down yields two for
    // each server.
    EXPECT_EQ((*tools)["tools"].size(), 3u);
  }
  auto c = McpClient::spawn_stdio(framed("new"));
  ASSERT_TRUE(c);
  // Here the process starts well and the refusal comes from initialize, because of the protocol
  // version the server asks for.
  EXPECT_TRUE((*c)->initialize().error().starts_with("MCP: server requires protocol 2099-01-01"));
}

TEST(McpStdio, SpawnTraceRecordsInTheBackendCategory) {
  testkit::TempHome home;
  const auto path = home.path() / "events.jsonl";
  auto sink = log::EventSink::open_file(path);
  ASSERT_TRUE(sink);
  // The sink and the two switches are global to the process. They are put back before the file is
  // read, so later tests write nothing into it.
  log::trace::set_sink(*sink);
  (void)McpClient::spawn_stdio(framed("plain"));  // switches off: nothing is written
  log::debug_flag::DEBUG = true;
  log::debug_flag::BACKEND = true;
  (void)McpClient::spawn_stdio(framed("plain"));
  log::debug_flag::DEBUG = false;
  log::debug_flag::BACKEND = false;
  log::trace::set_sink(nullptr);
  std::istringstream lines(testkit::read_file(path));
  std::vector<std::string> events;
  for (std::string l; std::getline(lines, l);) {
    const Json j = Json::parse(l);
    EXPECT_EQ(j["kind"], "trace");
    EXPECT_EQ(j["component"], "backend");
    EXPECT_EQ(j["detail"], "/usr/bin/python3");
    events.push_back(j["event"]);
  }
  // Exactly one pair of events: the spawn made with the switches off left no trace, and the second
  // wrote one record before and one after the start.
  EXPECT_EQ(events, (std::vector<std::string>{"spawn", "spawned"}));
}

TEST(McpStdio, AnswersServerRequestsAndDroppingEndsTheServer) {
  testkit::TempHome home;
  const auto log = home.path() / "log";
  McpServerConfig cfg = framed("ping");
  cfg.env["MCP_FIXTURE_LOG"] = log.string();
  // Declared outside the block because the process is checked after the client has been destroyed
  // at the block's end.
  pid_t pid = 0;
  {
    auto c = McpClient::spawn_stdio(cfg);
    ASSERT_TRUE(c);
    pid = static_cast<pid_t>((*c)->pid());
    ASSERT_TRUE((*c)->initialize());
    ASSERT_TRUE((*c)->request("tools/list", Json::object()));
    // The server logs the two answers when it reads on: one more request gets it there.
    ASSERT_TRUE((*c)->request("other", Json::object()));
  }
  const std::string text = testkit::read_file(log);
  // The answer must carry the server's own id, here the string "p1", or the server could not match
  // it to its request.
  EXPECT_NE(text.find(R"(reply {"id": "p1", "jsonrpc": "2.0", "result": {}})"), std::string::npos)
      << text;
  // -32601 is JSON-RPC's "method not found", the answer to a server request that the client does
  // not support.
  EXPECT_NE(text.find(R"("code": -32601)"), std::string::npos) << text;
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST(McpStdio, ClosedStreamAndWatchdog) {
  auto c = McpClient::spawn_stdio(framed("die"));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->initialize());
  // The server goes away instead of answering, so the waiting request must end with the
  // closed-stream text, and the client must then report itself closed.
  EXPECT_EQ((*c)->request("tools/call", Json::object()).error(), kClosedStream);
  EXPECT_TRUE((*c)->closed());

  auto s = McpClient::spawn_stdio(framed("sleep"));
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->initialize());
  const auto t0 = std::chrono::steady_clock::now();
  // The request has no time limit of its own here. The watchdog ends the server after one second,
  // which closes the stream and so releases the blocked read; disarm returns true because it
  // fired.
  Watchdog w = Watchdog::arm((*s)->pid(), std::chrono::seconds(1));
  auto r = (*s)->request("tools/call", Json::object());
  EXPECT_TRUE(w.disarm());
  EXPECT_EQ(r.error(), kClosedStream);
  // A generous ceiling for a one-second watchdog, which still fails if the request waits on for
  // the server.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  Watchdog quiet = Watchdog::arm((*s)->pid(), std::chrono::seconds(100));
  // Disarmed long before its 100 seconds are up, so it reports that it did not fire.
  EXPECT_FALSE(quiet.disarm());
}

// The manager is shared by the whole process, so it is reset before and after each test; otherwise
// servers and failure counts would leak from one test into the next.
class McpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_manager_for_tests(); }
  void TearDown() override { reset_manager_for_tests(); }
  void write(const Servers& s) {
    ASSERT_TRUE(save_servers(home_.path() / ".vesk" / "mcp.toml", s));
    // The reset comes after the save, so the next use of the manager starts from the file just
    // written.
    reset_manager_for_tests();
  }
  testkit::TempHome home_;
};

TEST_F(McpManagerTest, ListingCallsAndFailureAccounting) {
  const auto log = home_.path() / "calls";
  McpServerConfig ok = framed("plain");
  ok.env["MCP_FIXTURE_LOG"] = log.string();
  ok.deny = {"blocked"};
  McpServerConfig broken;
  broken.command = "no-such-program-here";
  McpServerConfig dies = framed("die");
  McpServerConfig slow = framed("sleep");
  // One second keeps the test short and is also the figure expected in the error text further
  // down.
  slow.timeout_secs = 1;
  write({{"ok", ok}, {"broken", broken}, {"dies", dies}, {"slow", slow}});

  // Before the first listing the schema is unknown: a missing argument reaches the server.
  EXPECT_EQ(*call_tool("ok", "echo", Json::object()), "echo: None");
  auto specs = list_tool_specs();
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.server + "/" + s.name);
  // "broken" is absent because it could not start, and "blocked" because the deny rule hides it;
  // neither keeps the other servers from being listed.
  EXPECT_EQ(names, (std::vector<std::string>{"dies/echo", "dies/nodesc", "ok/echo", "ok/nodesc",
                                             "slow/echo", "slow/nodesc"}));
  auto st = instance_state("broken");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->first.kind, McpState::Kind::Failed);
  EXPECT_TRUE(st->first.message.starts_with("failed to spawn no-such-program-here"));
  EXPECT_EQ(st->second, 1u);

  // The same call went through before the listing. Now the schema is known and the missing
  // argument is caught without asking the server.
  EXPECT_EQ(call_tool("ok", "echo", Json::object()).error(),
            "MCP ok/echo: invalid call — missing required argument 'text'");
  EXPECT_EQ(call_tool("ok", "blocked", Json::object()).error(),
            "MCP ok/blocked: blocked — denied by rule 'blocked'");
  EXPECT_EQ(call_tool("nope", "x", Json::object()).error(), "unknown MCP server 'nope'");
  EXPECT_EQ(*call_tool("ok", "echo", Json{{"text", "hi"}}), "echo: hi");
  // Error replies never shut a healthy server out.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(call_tool("ok", "fail", Json::object()).error(), "MCP error -32000: nope");
  EXPECT_EQ(instance_state("ok")->first.kind, McpState::Kind::Ready);
  const std::string calls = testkit::read_file(log);
  // The log shows what really reached the server: the denied call must not appear in it.
  EXPECT_EQ(calls.find("blocked"), std::string::npos);
  // The search starts at the first line break, since the call made before the listing was logged
  // with the same empty arguments.
  EXPECT_EQ(calls.find(R"({"arguments": {}, "name": "echo"})", calls.find('\n')),
            std::string::npos);

  // A server that dies mid-call: the closed-stream text, and the next call starts it again.
  EXPECT_EQ(call_tool("dies", "echo", Json{{"text", "a"}}).error(), kClosedStream);
  EXPECT_EQ(instance_state("dies")->first.kind, McpState::Kind::Failed);
  EXPECT_EQ(call_tool("dies", "echo", Json{{"text", "a"}}).error(), kClosedStream);

  auto killed = call_tool("slow", "echo", Json{{"text", "a"}});
  // The time limit kills the server, so the message names the bound and carries the closed-stream
  // text as its cause.
  EXPECT_EQ(killed.error(), std::string("MCP slow/echo: exceeded its 1s bound and was killed (") +
                                kClosedStream + ")");
  EXPECT_EQ(instance_state("slow")->second, 1u);

  // The first listing counted one failed start for "broken"; these two bring it to three, and the
  // call after them is refused without another spawn.
  for (int i = 0; i < 2; ++i) (void)list_tool_specs();
  EXPECT_EQ(call_tool("broken", "x", Json::object()).error(),
            "server broken exceeded max restarts");
  ASSERT_TRUE(restart("broken"));
  EXPECT_EQ(instance_state("broken")->first.kind, McpState::Kind::Idle);
  // The spawn error in place of the limit message proves that restart cleared the count.
  EXPECT_TRUE(call_tool("broken", "x", Json::object()).error().starts_with("failed to spawn"));

  auto r = refresh("ok");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text(), "2 tool(s) \u00b7 unchanged");
  EXPECT_EQ(refresh("zzz").error(), "unknown MCP server 'zzz'");
  auto t = test_server("ok");
  ASSERT_TRUE(t);
  // test_server returns the server's raw reply, so the denied tool is counted here, unlike in the
  // refresh text above.
  EXPECT_EQ((*t)["tools"].size(), 3u);
  EXPECT_TRUE(*server_exists("ok"));
  EXPECT_FALSE(*server_exists("zzz"));
}

TEST_F(McpManagerTest, AChangedToolListDropsTheOldSchemas) {
  write({{"ch", framed("changed")}});
  // The listing must come first, since it is what gives the manager the schemas to check against.
  ASSERT_EQ(list_tool_specs().size(), 2u);
  EXPECT_EQ(call_tool("ch", "echo", Json::object()).error(),
            "MCP ch/echo: invalid call — missing required argument 'text'");
  // This reply comes with the announcement; the next call is no longer checked against the
  // schemas of the old listing.
  EXPECT_EQ(*call_tool("ch", "echo", Json{{"text", "a"}}), "echo: a");
  // "echo: None" is the server's own answer to a missing argument, so the call did reach it.
  EXPECT_EQ(*call_tool("ch", "echo", Json::object()), "echo: None");
}

TEST_F(McpManagerTest, AServerThatMissesTheHandshakeBoundIsShutAndCounted) {
  // The messages below say "1s" for this bound of 1500 ms, as it is printed in whole seconds.
  set_setup_bound(std::chrono::milliseconds(1500));
  McpServerConfig missing;
  // This server fails at once instead of using up the bound. Its name sorts last, so its line
  // coming last shows that the report follows the servers' order, not the order of failure.
  missing.command = "no-such-mcp-server-here";
  write({{"mute", framed("mute")},
         {"mute2", framed("mute")},
         {"ok", framed("plain")},
         {"zmissing", missing}});
  ::testing::internal::CaptureStderr();
  const auto t0 = std::chrono::steady_clock::now();
  auto specs = list_tool_specs();
  const auto took = std::chrono::steady_clock::now() - t0;
  // Ends the capture before the checks, so their own messages still reach the real stderr.
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const auto& s : specs) names.push_back(s.server + "/" + s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ok/echo", "ok/nodesc"}));  // the others still list
  // Side by side: both silent servers cost one bound together, not one each.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  // One after the other, the two silent servers would need at least 3000 ms, so this limit tells
  // the two ways apart.
  EXPECT_LT(took, std::chrono::milliseconds(2800));
  for (const char* name : {"mute", "mute2"}) {
    auto st = instance_state(name);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->first.kind, McpState::Kind::Failed);
    EXPECT_EQ(st->first.message, "MCP server did not answer initialize within 1s");
    EXPECT_EQ(st->second, 1u);
  }
  // One line for each server that did not come up, in the servers' order.
  EXPECT_EQ(err,
            "MCP server 'mute' is not available: MCP server did not answer initialize within 1s\n"
            "MCP server 'mute2' is not available: MCP server did not answer initialize within "
            "1s\n"
            "MCP server 'zmissing' is not available: " +
                instance_state("zmissing")->first.message + "\n");
  // Failing again is not news; a server that came back and fails again is.
  ::testing::internal::CaptureStderr();
  (void)list_tool_specs();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The bound outlives the test, so a normal value is set for those that follow.
  set_setup_bound(std::chrono::seconds(30));
}

}  // namespace
}  // namespace vesk::mcp
