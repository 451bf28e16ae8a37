// The server probes against the scripted loopback peer, through the real `curl`.
#include "vesk/provider/mlx/probes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"

namespace vesk::provider::mlx::backend {
namespace {

using testkit::Reply;

// Checks the server probes end to end: a loopback peer plays back a scripted reply, a probe is run
// against its port, and the test compares the probe's answer and sometimes the path the peer
// recorded. This helper builds the settings that point a probe at that port. Failure paths use a
// closed port, a host that cannot resolve, or a PATH without curl.
MlxSettings at(int port, std::string model = "") {
  MlxSettings s;
  s.port = static_cast<std::uint16_t>(port);
  s.model = std::move(model);
  return s;
}

TEST(Probes, PortProbe) {
  testkit::ScriptedPeer peer(Reply::whole(200, "{}"));
  EXPECT_TRUE(is_server_up(at(peer.port())));
  EXPECT_FALSE(is_server_up(at(testkit::closed_port())));
  MlxSettings bad = at(peer.port());
  // A name with spaces cannot resolve, so this covers failure before any connection is tried,
  // while the port stays one that answers.
  bad.host = "no such host.invalid";
  EXPECT_FALSE(is_server_up(bad));
}

// Only the JSON string "ready" under "status" counts: the boolean true and a plain-text "ready"
// both read as not ready.
TEST(Probes, Health) {
  struct Case {
    Reply reply;
    bool ready;
  } cases[] = {
      {Reply::whole(200, R"({"status":"ready"})"), true},
      {Reply::whole(200, R"({"status":"loading"})"), false},
      {Reply::whole(200, R"({"status":true})"), false},
      {Reply::whole(200, "ready", "text/plain"), false},
      {Reply::whole(503, R"({"status":"ready"} trailing)"), false},
  };
  testkit::ScriptedPeer peer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body);
    peer.set_reply(c.reply);
    EXPECT_EQ(health_ready(at(peer.port())), c.ready);
  }
  // Reads the request left by the last case, so the loop must have run first.
  EXPECT_EQ(peer.requests().back().path, "/health");
  EXPECT_FALSE(health_ready(at(testkit::closed_port())));
}

TEST(Probes, LoadedModels) {
  testkit::ScriptedPeer peer(
      Reply::whole(200, R"({"data":[{"id":"qwen3-8b-4bit"},{"name":"x"},{"id":7},{"id":"b"}]})"));
  EXPECT_EQ(loaded_models(at(peer.port())), (std::vector<std::string>{"qwen3-8b-4bit", "b"}));
  EXPECT_EQ(peer.requests().back().path, "/v1/models");
  // The wanted name may be shorter than the served id: "qwen3-8b" is found through
  // "qwen3-8b-4bit", but the longer "qwen3-8b-4bit-dwq" below is not.
  EXPECT_TRUE(model_loaded(at(peer.port(), "qwen3-8b")));
  EXPECT_TRUE(model_loaded(at(peer.port(), "b")));
  EXPECT_FALSE(model_loaded(at(peer.port(), "qwen3-8b-4bit-dwq")));

  peer.set_reply(Reply::whole(200, R"({"models":[{"id":"x"}]})"));
  EXPECT_TRUE(loaded_models(at(peer.port())).empty());
}

TEST(Probes, MissingCurlReadsAsNotReady) {
  // This one body would satisfy both JSON probes, so their failure below can only come from the
  // missing program.
  testkit::ScriptedPeer peer(Reply::whole(200, R"({"status":"ready","data":[{"id":"m"}]})"));
  testkit::TempDir empty;
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", empty.path().c_str(), 1);
  // EXPECT rather than ASSERT matters here: a failed check still runs on to the line that restores
  // PATH.
  EXPECT_FALSE(health_ready(at(peer.port())));
  EXPECT_TRUE(loaded_models(at(peer.port())).empty());
  EXPECT_TRUE(is_server_up(at(peer.port())));  // the port probe needs no outside program
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace vesk::provider::mlx::backend
