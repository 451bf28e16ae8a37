// The built program in one `vesk --json` turn: the scripted model asks web_fetch for loopback
// and unspecified addresses, each preapproved in the test HOME's host list so that the call
// runs. Each ends with the egress guard's text, and the server listening there logs nothing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/http/loopback_server_testing.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::web_fetch {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testkit::anthropic_sse::text_round;

// Runs the built binary between two local servers: a scripted model, reached through
// ANTHROPIC_BASE_URL, and a target that must stay uncontacted. One table of cases feeds both ends:
// its URLs become the model's tool rounds, and its expected texts are matched by index with the
// tool_result lines the program prints. The host list and the replies have to be in place before
// the program starts, because the run is a single blocking call.
std::string tool_round(const std::string& id, const json& input) {
  return testkit::anthropic_sse::tool_round(id, "web_fetch", input);
}

TEST(VeskJsonWebFetch, LoopbackAndUnspecifiedAddressesEndAtTheEgressGuard) {
  fs::path program = fs::path(QETA_BINARY_DIR) / "vesk";
  if (!fs::exists(program)) GTEST_SKIP() << "the vesk program is not built";
  testkit::TempHome home;
  testkit::TempDir work("vesk-project");
  // On "::" without IPV6_V6ONLY: every one of the addresses below would reach it.
  http::testing::LoopbackServer target("::", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>should not be seen</p>", "text/html");
  });
  ASSERT_TRUE(target.ok());
  const std::string port = std::to_string(target.port());
  testkit::write_file(home.path() / ".vesk/tools/webfetch.toml",
                      "hosts = [\"127.0.0.1\", \"localhost\", \"[::1]\", \"[::ffff:127.0.0.1]\", "
                      "\"0.0.0.0\"]\n");
  struct Case {
    std::string url;
    std::string egress_start;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/",
       "egress blocked: '127.0.0.1' resolves to non-public IP 127.0.0.1 "},
      {"http://localhost:" + port + "/", "egress blocked: 'localhost' resolves to non-public IP "},
      {"http://[::1]:" + port + "/", "egress blocked: '[::1]' resolves to non-public IP ::1 "},
      {"http://[::ffff:127.0.0.1]:" + port + "/",
       "egress blocked: '[::ffff:127.0.0.1]' resolves to non-public IP ::ffff:127.0.0.1 "},
      {"http://0.0.0.0:" + port + "/",
       "egress blocked: '0.0.0.0' resolves to non-public IP 0.0.0.0 "},
  };

  // Whatever the engine asks after the scripted rounds gets a plain answer.
  testkit::ScriptedPeer model(testkit::Reply::sse(text_round("Done.")));
  int n = 0;
  for (const Case& c : cases) {
    // Replies are queued in table order with ids t1 to t5; the checks by index below depend on
    // that order.
    model.push_reply(testkit::Reply::sse(tool_round("t" + std::to_string(++n), {{"url", c.url}})));
  }
  model.push_reply(testkit::Reply::sse(text_round("All refused.")));

  rt::Command cmd;
  cmd.argv = {program.string(), "-p",     "anthropic", "-m",
              "claude-test",    "--json", "--prompt",  "fetch the local pages"};
  cmd.cwd = fs::canonical(work.path());
  // These names get no value, so that a provider, model or credential set in the shell running the
  // test does not steer the child.
  for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "OLLAMA_HOST", "OPENAI_API_KEY",
                        "VESK_PROVIDER", "VESK_DEV", "VESK_SEARCH_BACKEND"})
    cmd.env.emplace_back(v, std::nullopt);
  // Has to be the directory that received webfetch.toml above, or the program would not find the
  // preapproved hosts.
  cmd.env.emplace_back("HOME", home.path().string());
  cmd.env.emplace_back("ANTHROPIC_API_KEY", "test-key");
  cmd.env.emplace_back("ANTHROPIC_BASE_URL", model.url(""));
  cmd.timeout = std::chrono::seconds(60);
  auto ran = rt::run(cmd);
  ASSERT_TRUE(ran);
  ASSERT_EQ(ran->status.code, 0) << ran->out << ran->err;

  std::vector<json> results;
  for (std::size_t pos = 0; pos < ran->out.size();) {
    std::size_t nl = ran->out.find('\n', pos);
    // With exceptions off, a line that is not JSON gives a discarded value, which is not an object
    // and is passed over.
    json line = json::parse(ran->out.substr(pos, nl - pos), nullptr, false);
    if (line.is_object() && line["type"] == "tool_result") results.push_back(line);
    // Without a final newline nl is npos: substr has already clamped the length to the end of the
    // text, and leaving here keeps nl + 1 from wrapping to 0 and starting over.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // An ASSERT, because the loop below uses the result index to look into cases.
  ASSERT_EQ(results.size(), std::size(cases)) << ran->out << ran->err;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const std::string out = results[i]["tool_output"];
    EXPECT_TRUE(results[i]["is_error"].get<bool>()) << out;
    EXPECT_TRUE(out.starts_with(cases[i].egress_start)) << cases[i].url << ": " << out;
    EXPECT_TRUE(out.ends_with(" (SSRF/rebinding guard)")) << out;
  }
  // The refusal text alone would not show that no request went out; the target's own count does.
  EXPECT_EQ(target.count(), 0u);
}

}  // namespace
}  // namespace vesk::tool::web_fetch
