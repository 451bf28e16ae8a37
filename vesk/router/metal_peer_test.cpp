// The local server adapter's probe against loopback peers: a scripted one for the degraded
// answers, and the project's own inference server serving the tiny test checkpoint.
#include <gtest/gtest.h>

#include <thread>

#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/router/metal.h"
#include "vesk/util/rt/process.h"

namespace vesk::router::adapters::metal {
namespace {
namespace fs = std::filesystem;
using testkit::RecordedRequest;
using testkit::Reply;

// The cost of 1.5 and the two roles are marker values: the tests look for them in the probed caps
// to show that the probe carries them over from the descriptor.
Declared at(const std::string& url) {
  return Declared{"ep", url, "metal", "lmstudio", false, 1.5F, {"worker", "planner"}};
}

TEST(MetalProbe, DegradedAnswersGiveZerosNotFailures) {
  testkit::ScriptedPeer ep;
  ep.set_responder([](const RecordedRequest& r) -> std::optional<Reply> {
    // The listing is refused, yet the expectations below still want a reachable node. An HTTP
    // error status only leaves the model list empty.
    if (r.path == "/v1/models") return Reply::whole(401, R"({"error":"no key"})");
    if (r.path == "/v1/chat/completions") {
      // Calibration and the tool test post to the same path, so the body text tells them apart.
      // This reply is plain prose without a tool call, hence the expected false flag.
      if (r.body.find("get_time") != std::string::npos) {
        return Reply::whole(200, R"({"choices":[{"message":{"content":"It is noon."}}]})");
      }
      if (r.body.find("Count from one") != std::string::npos) {
        return Reply::whole(200, R"({"choices":[]})");  // no usage
      }
      // The prompt count is written as 12.0, and the test expects a prefill rate of 0 for it.
      return Reply::whole(200, R"({"usage":{"prompt_tokens":12.0,"completion_tokens":1}})");
    }
    // One loaded model without an instance list and one with three instances fit the expected 4,
    // as 1 + 3.
    if (r.path == "/v1/api/v1/models") {
      return Reply::whole(200, R"({"data":[{"state":"loaded"},{"state":"loaded",)"
                               R"("loaded_instances":[1,2,3]}]})");
    }
    return Reply::whole(404, "{}");
  });
  // The extra slashes must be trimmed, since the responder compares whole paths and answers 404 to
  // others.
  auto caps = probe::probe_caps(at(ep.url("/v1///")));
  ASSERT_TRUE(caps) << caps.error().message();
  EXPECT_TRUE(caps->reachable);
  EXPECT_TRUE(caps->models.empty());
  EXPECT_EQ(caps->decode_tps, 0.0F);
  EXPECT_EQ(caps->prefill_tps, 0.0F);
  EXPECT_FALSE(caps->tool_calls);
  EXPECT_EQ(caps->slots, 4u);
  EXPECT_EQ(caps->lanes, 4u);
  EXPECT_EQ(caps->cost_per_mtok, 1.5F);
  EXPECT_EQ(caps->roles, (std::vector<std::string>{"worker", "planner"}));
  EXPECT_EQ(caps->ctx_len, 0u);
  const auto reqs = ep.requests();
  // One listing, two calibration generations, one tool test and one look at loaded instances make
  // five.
  ASSERT_EQ(reqs.size(), 5u);
  // With no model listed, the first generation is still sent, with an empty model name.
  EXPECT_NE(reqs[1].body.find("\"model\":\"\""), std::string::npos) << reqs[1].body;
}

TEST(MetalProbe, ADownServerFailsAtTheListingOnly) {
  testkit::RefusedPort refused;
  const std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/v1";
  auto caps = probe::probe_caps(at(url + "/"));
  ASSERT_FALSE(caps);
  // The message quotes the URL with a single slash before models, although the base was passed
  // with a trailing one.
  EXPECT_TRUE(caps.error().message().starts_with("router/metal: " + url + "/models: "))
      << caps.error().message();
  testkit::ScriptedPeer notjson(Reply::whole(200, "<html>", "text/html"));
  auto bad = probe::probe_caps(at(notjson.url("/v1")));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("router/metal: models json: "));
  // A body that is not JSON ends the probe at once, so no generation follows the listing.
  EXPECT_EQ(notjson.requests().size(), 1u);
}

TEST(MetalProbe, TheProjectsInferenceServer) {
  const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
  if (!fs::exists(bin)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  testkit::TempHome home;
  const fs::path served = home.path() / "ckpt" / "Qwen3-Tiny-4bit";
  if (!testkit::write_tiny_checkpoint(served))
    GTEST_SKIP() << "the checkpoint generator needs tests/ref";
  const int port = testkit::free_port();
  rt::Command cmd{
      .argv = {bin.string(), "--model", served.string(), "--port", std::to_string(port)}};
  cmd.cwd = home.path();
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto child = rt::Child::spawn(cmd);
  ASSERT_TRUE(child);
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  // Starting from an error means that only a probe made in the loop can satisfy the assertions.
  Result<Caps> caps = std::unexpected(Error::cli("not probed"));
  // The server needs time to start and load, so failed probes and empty listings are retried every
  // 200 ms. After 120 s the last result goes to the assertions.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < until;) {
    caps = probe::probe_caps(at(base));
    if (caps && !caps->models.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(caps) << caps.error().message();
  ASSERT_EQ(caps->models.size(), 1u);
  EXPECT_GT(caps->decode_tps, 0.0F);
  EXPECT_GT(caps->prefill_tps, 0.0F);
  // This needs a readable /proc/meminfo, because the figure is 0 without one.
  EXPECT_GT(caps->free_mem_bytes, 0u);
  EXPECT_TRUE(caps->reachable);
  // The flag is whatever the server's answer to the tool test was; asking it again agrees.
  EXPECT_EQ(caps->tool_calls, toolprobe::run(base, caps->models[0]));
  child->kill_and_reap();
}

}  // namespace
}  // namespace vesk::router::adapters::metal
