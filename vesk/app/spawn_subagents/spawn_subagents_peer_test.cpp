// A one-shot run whose model calls spawn_subagents: the built program starts two background
// agents of its own kind (there is no installed copy), waits for them and hands their answers
// back, and the agents stay listed afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::spawn_subagents {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the whole path with real processes: the parent asks the peer, gets the tool call, spawns
// the agents, and sends their answers back in its next request.
TEST(SpawnSubagentsPeer, TwoAgentsAnswerThroughTheRunningProgram) {
  testkit::LocalServerPortsLock ports_lock;
  testkit::TempDir home("vesk-spawn-home");
  testkit::TempDir project("vesk-spawn-project");
  testkit::ScriptedPeer peer(
      testkit::Reply::sse(testkit::anthropic_sse::text_round("My final answer: 42.")));
  // The padded label shows the trimming, as the result must say `[a]`. The numeric label makes a
  // third job that passes `parse_jobs` but is dropped by `run`, without stopping the other two.
  const json agents = json::array({{{"label", " a "}, {"prompt", "first job"}},
                                   {{"label", "b"}, {"prompt", "second job"}},
                                   {{"label", 3}, {"prompt", "skipped"}}});
  // This reply must go to the parent's first request; the later ones, from both agents and the
  // parent, get the text round given to the constructor.
  peer.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::tool_round("tu_1", "spawn_subagents", {{"agents", agents}})));

  // The later `agent list` and `agent stop` use this same environment, because they must find the
  // agents under the same HOME.
  auto command = [&](std::vector<std::string> args) {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = project.path();
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "VESK_PROVIDER", "VESK_MODEL",
                          "VESK_AGENTS_ROOT", "OPENAI_API_KEY", "OLLAMA_HOST", "VESK_DEV"}) {
      // `VESK_PROVIDER` is cleared here and given a value further down, so the later entry has to
      // win.
      cmd.env.emplace_back(v, std::nullopt);
    }
    cmd.env.emplace_back("HOME", home.path().string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer.url(""));
    // The agents follow the parent's provider.
    cmd.env.emplace_back("VESK_PROVIDER", "anthropic");
    // Shorter than the tool's own wait of 600 s, so an agent that hangs ends the test first.
    cmd.timeout = 120s;
    return cmd;
  };
  ASSERT_FALSE(fs::exists(home.path() / ".local" / "bin" / "vesk"));
  auto r = rt::run(command({"--json", "-p", "anthropic", "--prompt", "split the work"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 0) << r->err;

  // The parent's second request carries the tool's result.
  const auto requests = peer.requests();
  // Four is the parent's two requests plus one from each of the two agents. The check also guards
  // `back()` below against an empty list.
  ASSERT_GE(requests.size(), 4u);
  std::string result;
  // The parent sends its second request only after the wait for both agents, which makes it the
  // last one.
  const json last = json::parse(requests.back().body);
  for (const auto& m : last["messages"]) {
    if (!m["content"].is_array()) continue;
    for (const auto& b : m["content"]) {
      if (b.value("type", "") == "tool_result") {
        result = b["content"].is_string() ? b["content"].get<std::string>()
                                          : b["content"][0]["text"].get<std::string>();
      }
    }
  }
  // The anchors make the pattern cover the whole text, so a part for the dropped third job would
  // fail it. The order is that of the jobs.
  EXPECT_THAT(result, ContainsRegex("^\\[a\\] agent-[0-9]+-0\nMy final answer: 42\\.\n\n"
                                    "\\[b\\] agent-[0-9]+-0\nMy final answer: 42\\.$"))
      << result;

  auto listed = rt::run(command({"agent", "list"}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_THAT(listed->out, ContainsRegex("^agent-[0-9]+-0\tdone\tinbox\ta\t[0-9]+\t.*\n"
                                         "agent-[0-9]+-0\tdone\tinbox\tb\t[0-9]+\t.*\n$"))
      << listed->out;
  // Their workers idle on; end them.
  std::istringstream lines(listed->out);
  // The id is the text before the first tab of each listed line.
  for (std::string line; std::getline(lines, line);) {
    (void)rt::run(command({"agent", "stop", line.substr(0, line.find('\t'))}));
  }
}

}  // namespace
}  // namespace vesk::tool::spawn_subagents
