// The built program with MCP servers from mcp.toml, answering one prompt from a loopback model:
// the proxies it offers, the calls it makes and the servers it leaves behind (none).
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/mcp/config.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::mcp {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using nlohmann::json;
using ::testing::HasSubstr;

fs::path ref() { return testkit::source_dir() / "tests/ref"; }

// Finds the processes whose environment contains the marker, by reading /proc/<pid>/environ. The
// tests put the marker only into a server's configured environment, so neither the test process
// nor the vesk program matches, while children that inherit the environment from a server do. An
// empty result is the proof that a run left nothing behind.
std::vector<int> marked(const std::string& marker) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    // Entries of /proc that are not processes, such as "self" or "meminfo", make atoi return 0 and
    // are skipped.
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string env = testkit::read_proc(std::string("/proc/") + e->d_name + "/environ");
    if (env.find(marker) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

class McpOneShot : public ::testing::Test {
 protected:
  // The status stays -1 when the program could not be run, so a check for 0 cannot pass by
  // accident.
  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  // Runs the program to its end against the given peer and returns what it printed. It reads
  // mcp.toml from the temporary home, so servers() has to be called first.
  Outcome vesk(const testkit::ScriptedPeer& peer, bool json_events = true) {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
                "-p",
                "anthropic",
                "-m",
                "m",
                "--prompt",
                "look around"};
    // The flag goes in right behind the program path at index 0, ahead of the other options.
    if (json_events) cmd.argv.insert(cmd.argv.begin() + 1, "--json");
    cmd.cwd = project_.path();
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "OPENAI_API_KEY",
                          "VESK_PROVIDER", "VESK_DEV", "VESK_DISABLE_TOOLS"})
      cmd.env.emplace_back(v, std::nullopt);
    // This is the directory under which servers() writes .vesk/mcp.toml, so the program sees the
    // test's servers and not those of the user.
    cmd.env.emplace_back("HOME", home_.path().string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer.url(""));
    // The limit has to stay well above the 30 s handshake bound, which the test with hanging
    // servers waits out in full.
    cmd.timeout = std::chrono::seconds(90);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r);
    if (!r) return {};
    // A run that ended without an exit code is reported as -1.
    return {r->status.code.value_or(-1), r->out, r->err};
  }
  // Each call replaces the stored set: a test that saves a second set runs with that one alone.
  void servers(const vesk::mcp::Servers& s) {
    ASSERT_TRUE(vesk::mcp::save_servers(home_.path() / ".vesk" / "mcp.toml", s));
  }
  // The conversation a request carries (the tool results among it).
  static json results(const testkit::RecordedRequest& r) { return json::parse(r.body)["messages"]; }
  testkit::TempDir home_{"vesk-home"};
  testkit::TempDir project_{"vesk-project"};
};

// Two model rounds are scripted: the first reply asks for the tool, the second is plain text. The
// run must exit with 0, show the text and end its server.
TEST_F(McpOneShot, OffersAndCallsAFilesystemServerThenLeavesNothingRunning) {
  const fs::path tree = project_.path() / "tree";
  testkit::write_file(tree / "notes.md", "x");
  fs::create_directories(tree / "docs");
  const std::string marker = "mcp-oneshot-" + std::to_string(::getpid());
  vesk::mcp::McpServerConfig fs_cfg;
  fs_cfg.command = "node";
  fs_cfg.args = {
      (ref() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js").string(),
      tree.string()};
  fs_cfg.env["VESK_MCP_MARK"] = marker;
  servers({{"fs", fs_cfg}});

  // The constructor's reply is the standing answer, given once the pushed replies are used up. The
  // pushed tool call therefore answers request 1 and this text answers request 2.
  testkit::ScriptedPeer peer(testkit::Reply::sse(sse::text_round("It holds notes.md and docs.")));
  peer.push_reply(testkit::Reply::sse(
      sse::tool_round("toolu_1", "mcp__fs__list_directory", {{"path", tree.string()}})));
  const Outcome r = vesk(peer);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto reqs = peer.requests();
  // Round 1 offers and calls the tool; round 2 carries its result (later rounds are the
  // engine's own and take the standing text answer).
  ASSERT_GE(reqs.size(), 2u) << r.out << r.err;
  const json offered = json::parse(reqs[0].body)["tools"];
  // The pointer refers to an element inside the offered array, so that array has to outlive it.
  const json* tool = nullptr;
  for (const json& t : offered)
    if (t["name"] == "mcp__fs__list_directory") tool = &t;
  ASSERT_NE(tool, nullptr) << offered.dump();
  EXPECT_EQ((*tool)["input_schema"]["required"], json::array({"path"}));
  // The messages are searched as dumped JSON, where a line break is the two characters backslash
  // and n; hence the doubled backslash.
  EXPECT_THAT(results(reqs[1]).dump(), HasSubstr("[DIR] docs\\n[FILE] notes.md"));
  EXPECT_THAT(r.out, HasSubstr("It holds notes.md and docs."));
  EXPECT_EQ(marked(marker), std::vector<int>{});
}

// Two servers that never answer their handshake start side by side: the first request waits
// for one 30 s bound, not two, and each is named on standard error. In a JSON run the same
// notes are events, and standard output stays one JSON object a line.
TEST_F(McpOneShot, ServersThatDoNotComeUpCostOneBoundAndAreNamed) {
  const std::string marker = "mcp-hang-" + std::to_string(::getpid());
  vesk::mcp::McpServerConfig hang;
  hang.command = "/usr/bin/python3";
  // The sleep outlasts both the 30 s handshake bound and the 90 s limit of the run, so the process
  // cannot end by itself and hide a missing clean-up.
  hang.args = {"-c", "import time; time.sleep(600)"};
  hang.env["VESK_MCP_MARK"] = marker;
  // Both servers carry the same marker, so one scan at the end covers the pair.
  servers({{"hang_a", hang}, {"hang_b", hang}});
  testkit::ScriptedPeer peer(testkit::Reply::sse(sse::text_round("Nothing to use.")));
  const auto t0 = std::chrono::steady_clock::now();
  // The watcher thread writes this value and the test reads it after join(), which orders the two
  // accesses without a lock.
  std::optional<std::chrono::steady_clock::duration> first;
  // The time of the first request is taken on a second thread because vesk() blocks until the
  // program has exited.
  std::thread watch([&] {
    if (peer.wait_for_requests(1, std::chrono::seconds(120)))
      first = std::chrono::steady_clock::now() - t0;
  });
  const Outcome r = vesk(peer, false);
  watch.join();
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(first);
  // The range tells one bound from two: waiting for the servers in turn would take about 60 s,
  // beyond the upper limit of 45 s.
  EXPECT_GE(*first, std::chrono::seconds(29));
  EXPECT_LT(*first, std::chrono::seconds(45));
  for (const char* name : {"hang_a", "hang_b"}) {
    const std::string line =
        std::string("MCP server '") + name +
        "' is not available: MCP server did not answer initialize within 30s\n";
    const auto at = r.err.find(line);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(line, at + 1), std::string::npos) << r.err;  // once
  }
  EXPECT_EQ(marked(marker), std::vector<int>{});

  vesk::mcp::McpServerConfig missing;
  missing.command = "/no/such/mcp-server";
  servers({{"gone", missing}});
  const Outcome j = vesk(peer);
  EXPECT_EQ(j.status, 0) << j.err;
  std::vector<json> warnings;
  std::istringstream lines(j.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions switched off, bad input gives a discarded value that is not an object, so
    // the assertion can print the offending line.
    json e = json::parse(line, nullptr, false);
    ASSERT_TRUE(e.is_object()) << "not a JSON object: " << line;
    if (e["type"] == "warning") warnings.push_back(e);
  }
  ASSERT_EQ(warnings.size(), 1u) << j.out;
  EXPECT_THAT(warnings[0]["content"].get<std::string>(),
              HasSubstr("MCP server 'gone' is not available: failed to spawn /no/such/mcp-server"));
  // A JSON run reports the server through the event alone and does not repeat it on standard
  // error.
  EXPECT_EQ(j.err.find("'gone'"), std::string::npos) << j.err;
}

// Every scripted tool call is answered in the request after it: the result of call 1 is looked up
// in reqs[1], that of call 4 in reqs[4]. Four calls and the closing text make at least five
// requests. The last echo succeeds after exit_now has ended the server, which shows that it was
// started again.
TEST_F(McpOneShot, RefusalsAServerThatDiesAndItsRestartInOneTurn) {
  const fs::path log = home_.path() / "calls.jsonl";
  vesk::mcp::McpServerConfig fx;
  fx.command = "node";
  fx.args = {(ref() / "mcp_fixture_server.mjs").string(), "stdio"};
  fx.env["MCP_FIXTURE_LOG"] = log.string();
  fx.deny = {"secret*"};
  servers({{"fx", fx}});

  testkit::ScriptedPeer peer(testkit::Reply::sse(sse::text_round("done")));
  const std::pair<const char*, json> calls[] = {{"mcp__fx__secret", json::object()},
                                                {"mcp__fx__echo", json::object()},
                                                {"mcp__fx__exit_now", json::object()},
                                                {"mcp__fx__echo", {{"text", "back"}}}};
  int id = 0;
  for (const auto& [name, input] : calls)
    peer.push_reply(
        testkit::Reply::sse(sse::tool_round("toolu_" + std::to_string(++id), name, input)));
  const Outcome r = vesk(peer);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto reqs = peer.requests();
  ASSERT_GE(reqs.size(), 5u) << r.out << r.err;
  EXPECT_THAT(results(reqs[1]).dump(),
              HasSubstr("MCP fx/secret: blocked — denied by rule 'secret*'"));
  EXPECT_THAT(results(reqs[2]).dump(),
              HasSubstr("MCP fx/echo: invalid call — missing required argument 'text'"));
  EXPECT_THAT(results(reqs[3]).dump(),
              HasSubstr("MCP server closed the stream (process died or was killed)"));
  EXPECT_THAT(results(reqs[4]).dump(), HasSubstr("echo: back"));
  // Only the two calls that passed the guards reached the server.
  const std::string text = testkit::read_file(log);
  // The two lines are exit_now and the echo that has its text; the denied call and the one without
  // its argument are turned away before the server.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_THAT(text, HasSubstr("exit_now"));
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// The signal arrives while the program waits for the model, with its server already running.
TEST_F(McpOneShot, EndingSignalsLeaveNoServerBehind) {
  for (int sig : {SIGTERM, SIGINT}) {
    // The signal number is part of the marker, so the second pass cannot count a process left by
    // the first.
    const std::string marker =
        "mcp-signal-" + std::to_string(::getpid()) + "-" + std::to_string(sig);
    vesk::mcp::McpServerConfig fx;
    fx.command = "node";
    fx.args = {(ref() / "mcp_fixture_server.mjs").string(), "stdio"};
    fx.env["VESK_MCP_MARK"] = marker;
    servers({{"fx", fx}});
    testkit::Reply stall = testkit::Reply::sse(sse::text_round("never"));
    // The reply is held back from its start, which keeps the program waiting when the signal is
    // sent.
    stall.stall_at = 0;
    testkit::ScriptedPeer peer(stall);
    // The program is spawned directly because vesk() would wait for its end and leave no moment to
    // send the signal.
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
                "--json",
                "-p",
                "anthropic",
                "-m",
                "m",
                "--prompt",
                "wait"};
    cmd.cwd = project_.path();
    cmd.env = {{"HOME", home_.path().string()},
               {"ANTHROPIC_API_KEY", "k"},
               {"ANTHROPIC_BASE_URL", peer.url("")},
               {"VESK_PROVIDER", std::nullopt}};
    cmd.out = rt::Stdio::Null;
    cmd.err = rt::Stdio::Null;
    auto child = rt::Child::spawn(cmd);
    ASSERT_TRUE(child);
    ASSERT_TRUE(peer.wait_for_requests(1, std::chrono::seconds(60)));
    EXPECT_FALSE(marked(marker).empty());  // the server runs while the model is asked
    ::kill(child->pid(), sig);
    // Ending within 20 s is required, but the exit status itself is not checked, as it may differ
    // by signal.
    auto st = child->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(st && *st) << sig;
    // The stall is released only after the program has ended, so a finished answer cannot be what
    // made it exit.
    peer.release_stalls();
    EXPECT_EQ(marked(marker), std::vector<int>{}) << sig;
  }
}

// A refused model request has to end the run with a non-zero status and still take the server
// down.
TEST_F(McpOneShot, AFailedRunLeavesNoServerBehind) {
  const std::string marker = "mcp-error-exit-" + std::to_string(::getpid());
  vesk::mcp::McpServerConfig fx;
  fx.command = "node";
  fx.args = {(ref() / "mcp_fixture_server.mjs").string(), "stdio"};
  fx.env["VESK_MCP_MARK"] = marker;
  servers({{"fx", fx}});
  // As the standing answer, this error also meets any further request the program makes.
  testkit::ScriptedPeer peer(testkit::Reply::whole(400, R"({"type":"error","error":{}})"));
  const Outcome r = vesk(peer);
  EXPECT_NE(r.status, 0);
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_THAT(peer.requests()[0].body, HasSubstr("mcp__fx__echo"));  // the server was up
  EXPECT_EQ(marked(marker), std::vector<int>{});
}

}  // namespace
}  // namespace vesk::tool::mcp
