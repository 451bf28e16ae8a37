/*
 * The name filter is checked on its own, then the listing is run against a scripted loopback
 * server that VESK_HF_BASE_URL points to. Replies are queued before the call that consumes them,
 * and the recorded request shows which path was asked for. The failure cases fix the start of each
 * error message, since update passes those errors on to its caller unchanged.
 */
#include "vesk/raziduvo/ops/update/hf/hf.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"

namespace vesk::raziduvo::ops::update::hf {
namespace {

TEST(HubListing, ModelFileFilter) {
  const std::pair<const char*, bool> cases[] = {
      {"model-00001-of-00002.safetensors", true}, {"config.json", true},
      {"model.safetensors.index.json", true},     {"tokenizer.model", true},
      {"tokenizer_config.json", true},            {"merges.txt", true},
      {"sub/merges.txt", true},                   {"README.md", false},
      {".gitattributes", false},                  {"vocab.txt", false},
      {"model.bin", false},                       {"weights.SAFETENSORS", false},
  };
  for (const auto& [name, kept] : cases) EXPECT_EQ(wanted(name), kept) << name;
}

TEST(HubListing, ListsTheRepositoryAgainstALoopbackHub) {
  testkit::ScriptedPeer hub;
  // The surplus trailing slashes must be stripped, or the request path checked below would begin
  // with more than one.
  testkit::ScopedEnv base("VESK_HF_BASE_URL", (hub.url("/") + "/").c_str());
  EXPECT_EQ(base_url(), hub.url(""));
  // README.md fails the filter, the numeric rfilename is skipped, and tokenizer.json moves ahead
  // of the weights although the Hub lists it after them.
  hub.push_reply(testkit::Reply::whole(
      200, R"({"siblings":[{"rfilename":"config.json"},{"rfilename":"model.safetensors"},)"
           R"({"rfilename":"README.md"},{"rfilename":7},{"rfilename":"tokenizer.json"}]})"));
  auto files = list_model_files("org/repo");
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::vector<std::string>{"config.json", "tokenizer.json", "model.safetensors"}));
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].path, "/api/models/org/repo");

  struct Case {
    testkit::Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {testkit::Reply::whole(404, R"({"error":"Repository not found"})"),
       "HF api org/repo: HTTP status 404"},
      {testkit::Reply::whole(200, "not json"), "HF api org/repo: bad json: "},
      {testkit::Reply::whole(200, R"({"id":"org/repo"})"), "HF api org/repo: no siblings list"},
      {testkit::Reply::whole(200, R"({"siblings":[{"rfilename":"README.md"}]})"),
       "org/repo: no model files found"},
  };
  // Only the beginning is compared, because the bad-json message goes on with the parser's own
  // text.
  for (const auto& c : cases) {
    hub.push_reply(c.reply);
    auto r = list_model_files("org/repo");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // From here on the address leads to a port nobody listens on, so the failure comes from the
  // connection and not from a reply.
  testkit::ScopedEnv refused("VESK_HF_BASE_URL",
                             ("http://127.0.0.1:" + std::to_string(testkit::closed_port())).c_str());
  auto down = list_model_files("org/repo");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("HF api org/repo: ")) << down.error().message();
}

}  // namespace
}  // namespace vesk::raziduvo::ops::update::hf
