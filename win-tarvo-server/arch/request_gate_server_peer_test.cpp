// The real server program, with the probe and reload routes on, against what a web page could
// make a browser send: a rebound name in Host, a foreign Origin, plain-text and form bodies.
// Each is refused before its route runs, and the served model stays; curl on 127.0.0.1 and
// localhost and the official OpenAI client are answered as before.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using arch_peer::binary;
using arch_peer::chat_body;
using arch_peer::Json;
using arch_peer::missing_peer;
using arch_peer::openai_completion;
using arch_peer::run;
using arch_peer::ServerProcess;
using arch_peer::write_dense_checkpoint;

// curl's status line and body for `args`, as "<status> <body>".
std::string curl(const std::string& args) {
  return run("curl -s --max-time 120 -o - -w ' %{http_code}' " + args);
}

int status_of(const std::string& out) { return std::stoi(out.substr(out.rfind(' ') + 1)); }

TEST(RequestGateServer, CrossSiteRequestsAreRefusedAndLocalClientsServed) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string missing = missing_peer({"tokenizer-qwen3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  testkit::TempDir root("request-gate");
  const fs::path model = root.path() / "tiny-qwen3";
  const fs::path other = root.path() / "other";
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_bf16", 151936, model));
  fs::copy(model, other, fs::copy_options::recursive);
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  ServerProcess server(model, home, {"QETA_PROBES=1", "QETA_RELOAD=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const std::string port = std::to_string(server.port());
  const std::string url = "http://127.0.0.1:" + port;
  const std::string chat = Json(chat_body("tiny-qwen3")).dump();
  const fs::path out = root.path() / "written.safetensors";
  const std::string probe = Json{{"prompts", {"hello"}}, {"out", out.string()}}.dump();
  const std::string reload = Json{{"model", other.string()}}.dump();

  struct Case {
    const char* what;
    std::string args;
    int status;
  } refused[] = {
      {"a rebound name", "-H 'Host: evil.example' " + url + "/health", 403},
      {"a rebound name with the port", "-H 'Host: evil.example:" + port + "' " + url + "/health",
       403},
      {"a foreign page's read", "-H 'Origin: http://evil.example' " + url + "/v1/models", 403},
      {"a foreign page's JSON post",
       "-H 'Origin: http://evil.example' -H 'Content-Type: application/json' --data-binary '" +
           chat + "' " + url + "/v1/chat/completions",
       403},
      {"a plain-text chat",
       "-H 'Content-Type: text/plain' --data-binary '" + chat + "' " + url + "/v1/chat/completions",
       415},
      {"a form post of the probe that writes a file",
       "--data-binary '" + probe + "' " + url + "/v1/internals/linear_inputs", 415},
      {"a plain-text reload",
       "-H 'Content-Type: text/plain' --data-binary '" + reload + "' " + url +
           "/api/v1/models/reload",
       415},
      {"a rebound reload",
       "-H 'Host: evil.example' -H 'Content-Type: application/json' "
       "--data-binary '" +
           reload + "' " + url + "/api/v1/models/reload",
       403},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const std::string got = curl(c.args);
    EXPECT_EQ(status_of(got), c.status) << got;
    EXPECT_NE(got.find("{\"error\":{\"message\":"), std::string::npos) << got;
  }
  EXPECT_FALSE(fs::exists(out));
  // The served model is still the first one.
  const std::string models = curl(url + "/v1/models");
  EXPECT_NE(models.find("tiny-qwen3"), std::string::npos) << models;
  EXPECT_EQ(models.find("\"other\""), std::string::npos) << models;

  // Local clients: curl by address and by name, the official client whole and streamed.
  for (const std::string& base : {url, "http://localhost:" + port}) {
    SCOPED_TRACE(base);
    const std::string got = curl("-H 'Content-Type: application/json' --data-binary '" + chat +
                                 "' " + base + "/v1/chat/completions");
    EXPECT_EQ(status_of(got), 200) << got;
    EXPECT_NE(got.find("\"chat.completion\""), std::string::npos) << got;
  }
  EXPECT_EQ(status_of(curl("-H 'Origin: http://localhost:3000' " + url + "/health")), 200);
  const Json client = openai_completion(server, chat_body("tiny-qwen3"), root.path());
  EXPECT_FALSE(client.value("whole", "").empty()) << client.dump();
  EXPECT_EQ(client.value("whole", ""), client.value("streamed", "")) << client.dump();
  // A POST without a body needs no type.
  EXPECT_EQ(status_of(curl("-X POST " + url + "/api/v1/models/unload")), 200) << server.log();
}

}  // namespace
}  // namespace quon
