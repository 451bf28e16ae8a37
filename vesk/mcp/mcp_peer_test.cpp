// Our MCP client against the reference MCP servers from npm (tests/ref), and the SDK's own
// client as the reference for listings.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/ports.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/mcp/manager.h"
#include "vesk/util/http/client.h"
#include "vesk/util/rt/process.h"

namespace vesk::mcp {
namespace {

// Root of the npm packages, the SDK client script and the fixture server that these tests run.
std::filesystem::path ref() { return testkit::source_dir() / "tests/ref"; }
// Built entry script of a package, run by node directly, so such a server is one node process and
// not an npx chain.
std::string bin(const char* pkg) {
  return (ref() / "node_modules/@modelcontextprotocol" / pkg / "dist/index.js").string();
}

McpServerConfig node(std::vector<std::string> args) {
  McpServerConfig c;
  c.command = "node";
  c.args = std::move(args);
  return c;
}

// The reference answer: a separate node process runs the SDK client with the same command,
// arguments and environment, and prints the listing as JSON on stdout. The 60 s cap keeps a hung
// server from hanging the test.
Json sdk_list(const McpServerConfig& c) {
  rt::Command cmd;
  cmd.argv = {"node", (ref() / "mcp_sdk_client.mjs").string(), "list", c.command};
  cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
  for (const auto& [k, v] : c.env) cmd.env.emplace_back(k, v);
  cmd.timeout = std::chrono::seconds(60);
  auto out = rt::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().message());
  // With exceptions turned off, output that is not JSON gives a discarded value, so the caller's
  // comparison fails and the test does not end in a throw.
  return out ? Json::parse(out->out, nullptr, false) : Json();
}

// Talks to McpClient directly, without the manager, so the raw listing is compared. initialize()
// has to come before the first request. A failed spawn or request gives a null Json, which has no
// "tools" member and so trips the caller's ASSERT.
Json our_list(const McpServerConfig& c) {
  auto client = McpClient::spawn_stdio(c);
  EXPECT_TRUE(client);
  if (!client) return Json();
  EXPECT_TRUE((*client)->initialize());
  auto r = (*client)->request("tools/list", Json::object());
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Json();
}

// Pids of live processes whose environment holds `marker`, and zombies among our children.
std::vector<int> marked(const std::string& marker) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    // atoi gives 0 for entries that are not processes, such as "self" or "meminfo".
    if (pid <= 0) continue;
    // A process that ends while it is read gives nothing back; it is no survivor.
    const std::string env = testkit::read_proc(std::string("/proc/") + e->d_name + "/environ");
    const std::string stat = testkit::read_proc(std::string("/proc/") + e->d_name + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last ")". In "123 (node) S 45" that is index 9, the state letter is at 11
    // and the parent pid starts at 13.
    const auto close = stat.rfind(')');
    const bool zombie =
        close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
    int ppid = 0;
    if (close != std::string::npos) std::sscanf(stat.c_str() + close + 4, "%d", &ppid);
    // A zombie has no environment left to search, so it is found by its parent instead: an
    // unreaped child of this test process counts whether or not it carried the marker.
    if (env.find(marker) != std::string::npos || (zombie && ppid == ::getpid())) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Up to 200 tries with 50 ms between them, so about 10 s for a server to start listening. Each try
// takes a new socket, because a socket whose connect failed cannot be relied on for another.
bool wait_port(int port) {
  for (int i = 0; i < 200; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Returns once the port accepts connections, so the caller can send requests at once. The port
// must be free beforehand: an older server still listening there would satisfy wait_port() in
// place of the new one. Output goes to Null because nobody here would drain a pipe.
rt::Child start_http(std::vector<std::string> argv, int port) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env.emplace_back("PORT", std::to_string(port));
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto c = rt::Child::spawn(cmd);
  EXPECT_TRUE(c);
  EXPECT_TRUE(wait_port(port));
  return std::move(*c);
}

// The manager is shared by the whole process, so it is thrown away before and after each case.
// TearDown runs before home_ is destroyed, which means servers are let go while their directory
// still exists.
class McpPeer : public ::testing::Test {
 protected:
  void SetUp() override { reset_manager_for_tests(); }
  void TearDown() override { reset_manager_for_tests(); }
  // The reset comes after the save so that the next use reads the new file. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void write(const Servers& s) {
    ASSERT_TRUE(save_servers(home_.path() / ".vesk" / "mcp.toml", s));
    reset_manager_for_tests();
  }
  testkit::TempHome home_;
};

// Each server is started twice, once under each client, and the two listings must agree.
TEST_F(McpPeer, ListingsEqualTheSdkClients) {
  const auto tree = home_.path() / "tree";
  testkit::write_file(tree / "a.txt", "x");
  McpServerConfig memory = node({bin("server-memory")});
  memory.env["MEMORY_FILE_PATH"] = (home_.path() / "memory.jsonl").string();
  const McpServerConfig servers[] = {node({bin("server-filesystem"), tree.string()}),
                                     node({bin("server-everything"), "stdio"}), memory,
                                     node({(ref() / "mcp_fixture_server.mjs").string(), "stdio"})};
  for (const auto& c : servers) {
    const Json ours = our_list(c);
    const Json theirs = sdk_list(c);
    ASSERT_TRUE(ours.contains("tools")) << c.args[0];
    // Keeps the comparison below from passing on two empty or near-empty listings.
    EXPECT_GT(ours["tools"].size(), 1u);
    // Arrays compare element by element, so the order of the tools counts too.
    EXPECT_EQ(ours["tools"], theirs["tools"]) << c.args[0];
  }
}

TEST_F(McpPeer, ResultTextsOfMemoryAndFilesystem) {
  const auto tree = home_.path() / "tree";
  testkit::write_file(tree / "a.txt", "x");
  std::filesystem::create_directories(tree / "sub");
  McpServerConfig memory = node({bin("server-memory")});
  memory.env["MEMORY_FILE_PATH"] = (home_.path() / "memory.jsonl").string();
  write({{"fs", node({bin("server-filesystem"), tree.string()})}, {"mem", memory}});
  // Listing first makes the manager keep the tools' schemas, which the missing-argument check
  // below depends on.
  ASSERT_FALSE(list_tool_specs().empty());
  auto listing = call_tool("fs", "list_directory", Json{{"path", tree.string()}});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(*listing, "[FILE] a.txt\n[DIR] sub");
  EXPECT_EQ(call_tool("fs", "list_directory", Json::object()).error(),
            "MCP fs/list_directory: invalid call — missing required argument 'path'");
  const Json entities = Json::parse(
      R"({"entities":[{"name":"Ada","entityType":"person","observations":["wrote notes"]}]})");
  auto created = call_tool("mem", "create_entities", entities);
  ASSERT_TRUE(created) << created.error();
  // The result text is itself JSON; comparing parsed values leaves its spacing out of the test.
  EXPECT_EQ(Json::parse(*created), entities["entities"]);
  // Reads back what the previous call stored, so both calls must reach the same graph.
  auto graph = call_tool("mem", "read_graph", Json::object());
  ASSERT_TRUE(graph) << graph.error();
  EXPECT_EQ(Json::parse(*graph)["entities"][0]["name"], "Ada");
}

TEST_F(McpPeer, WatchdogEndsAnNpxChainAndTheNextCallRestartsIt) {
  // Child processes inherit the environment, so the marker finds every link of the npx chain
  // without knowing its pids. The test's own pid in it keeps parallel runs apart.
  const std::string marker = "VESK_MCP_MARK=" + std::to_string(::getpid()) + "-npx";
  McpServerConfig c;
  c.command = "npx";
  c.args = {"--no-install", "--prefix", ref().string(), "mcp-server-everything", "stdio"};
  // Only the part after "=" is the value: "VESK_MCP_MARK=4242-npx" gives "4242-npx", and the entry
  // in the child's environment then equals the marker again.
  c.env["VESK_MCP_MARK"] = marker.substr(marker.find('=') + 1);
  c.timeout_secs = 2;
  write({{"ev", c}});
  ASSERT_FALSE(list_tool_specs().empty());
  // Proves that the marker can be seen while the server runs; without this the empty lists below
  // would prove nothing.
  EXPECT_FALSE(marked(marker).empty());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = call_tool("ev", "trigger-long-running-operation", Json{{"duration", 30}, {"steps", 3}});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("MCP ev/trigger-long-running-operation: exceeded its 2s bound "
                                   "and was killed (") +
                           kClosedStream + ")");
  // The call asks for 30 s of work under a 2 s bound. The lower limit shows it was not cut short
  // early, the upper one leaves about 4 s for killing and clean-up.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(marked(marker), std::vector<int>{});
  auto again = call_tool("ev", "echo", Json{{"message", "back"}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "Echo: back");
  shutdown_servers();
  EXPECT_EQ(marked(marker), std::vector<int>{});
}

TEST_F(McpPeer, FixtureServerExitingMidCall) {
  const auto log = home_.path() / "calls";
  McpServerConfig c = node({(ref() / "mcp_fixture_server.mjs").string(), "stdio"});
  c.env["MCP_FIXTURE_LOG"] = log.string();
  c.deny = {"secret_*"};
  write({{"fx", c}});
  ASSERT_EQ(list_tool_specs().size(), 3u);
  // The arguments are empty here as well, yet the answer names the deny rule.
  EXPECT_EQ(call_tool("fx", "secret_x", Json::object()).error(),
            "MCP fx/secret_x: blocked — denied by rule 'secret_*'");
  EXPECT_EQ(call_tool("fx", "echo", Json::object()).error(),
            "MCP fx/echo: invalid call — missing required argument 'text'");
  EXPECT_FALSE(std::filesystem::exists(log));  // nothing reached the server
  // The server exits without replying, so the caller gets the bare closed-stream text. The next
  // call must start a new process by itself.
  EXPECT_EQ(call_tool("fx", "exit_now", Json::object()).error(), kClosedStream);
  EXPECT_EQ(*call_tool("fx", "echo", Json{{"text", "again"}}), "echo: again");
}

TEST_F(McpPeer, StreamableHttpEverythingAndAStaleSession) {
  const int port = testkit::free_port();
  rt::Child ev = start_http({"node", bin("server-everything"), "streamableHttp"}, port);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";

  // What the server asks of a client: both answer forms accepted, and the session id.
  auto raw = http::Client::create();
  ASSERT_TRUE(raw);
  http::Request init;
  init.method = "POST";
  init.url = url;
  init.headers = {{"Content-Type", "application/json"}};
  init.body =
      Json{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", initialize_params()}}
          .dump();
  EXPECT_EQ(raw->fetch(init)->head.status, 406);
  init.headers.push_back({"Accept", "application/json, text/event-stream"});
  auto opened = raw->fetch(init);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->head.status, 200);
  EXPECT_TRUE(opened->head.header("Mcp-Session-Id"));
  // Copied after the Accept header was added, so the 400 below comes from the missing session id
  // and not from the answer forms.
  http::Request list = init;
  list.body =
      Json{{"id", 2}, {"jsonrpc", "2.0"}, {"method", "tools/list"}, {"params", Json::object()}}
          .dump();
  EXPECT_EQ(raw->fetch(list)->head.status, 400);

  McpServerConfig http_cfg;
  http_cfg.url = url;
  const int fx_port = testkit::free_port();
  McpServerConfig fx_cfg;
  fx_cfg.url = "http://127.0.0.1:" + std::to_string(fx_port) + "/mcp";
  write({{"ev", http_cfg}, {"fx", fx_cfg}});
  std::optional<rt::Child> fx = start_http(
      {"node", (ref() / "mcp_fixture_server.mjs").string(), "http", std::to_string(fx_port)},
      fx_port);

  // No listing goes first in this test: the call itself has to open the connection.
  auto echo = call_tool("ev", "echo", Json{{"message", "over http"}});
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(*echo, "Echo: over http");
  auto sum = call_tool("ev", "get-sum", Json{{"a", 2}, {"b", 3}});
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(*sum, "The sum of 2 and 3 is 5.");

  // Restarted on its port, the reference server answers our old session id with 400 "No valid
  // session ID provided": the call opens a new session and goes again.
  ev.kill_and_reap();
  // The same port is needed because the configured URL stays as it was, and the old process must
  // be reaped before wait_port() can speak for the new one.
  ev = start_http({"node", bin("server-everything"), "streamableHttp"}, port);
  auto after = call_tool("ev", "echo", Json{{"message", "after restart"}});
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, "Echo: after restart");
  // A second call shows that the new session lasts beyond the call that opened it.
  EXPECT_EQ(*call_tool("ev", "echo", Json{{"message", "and on"}}), "Echo: and on");
  EXPECT_EQ(instance_state("ev")->second, 0u);  // no failure counted

  // The fixture server forgets sessions with 404: the same.
  EXPECT_EQ(*call_tool("fx", "echo", Json{{"text", "one"}}), "echo: one");
  fx->kill_and_reap();
  fx = start_http(
      {"node", (ref() / "mcp_fixture_server.mjs").string(), "http", std::to_string(fx_port)},
      fx_port);
  EXPECT_EQ(*call_tool("fx", "echo", Json{{"text", "two"}}), "echo: two");
  EXPECT_EQ(*call_tool("fx", "echo", Json{{"text", "three"}}), "echo: three");
}

}  // namespace
}  // namespace vesk::mcp
