// The real server program, with every optional route on, against bodies a hostile local client
// sends: nesting 40,000 deep, bytes that are no UTF-8, text after the JSON value, and a body
// past the size limit. Every POST route answers 400 (413 for the size) with a JSON error at
// once, no answer carries an exception's text in a header, and the server serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using arch_peer::binary;
using arch_peer::chat_body;
using arch_peer::Json;
using arch_peer::missing_peer;
using arch_peer::run;
using arch_peer::ServerProcess;
using arch_peer::write_dense_checkpoint;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(HostileInputServer, EveryRouteRefusesBadBodiesAndServesOn) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string missing = missing_peer({"tokenizer-qwen3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  testkit::TempDir root("hostile-input");
  const fs::path model = root.path() / "tiny-qwen3";
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_bf16", 151936, model));
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  ServerProcess server(model, home, {"QETA_PROBES=1", "QETA_RELOAD=1", "QETA_EMBEDDINGS=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port());

  const std::string deep = "{\"messages\":" + std::string(40000, '[') + std::string(40000, ']') +
                           ",\"input\":\"a\",\"model\":\"m\",\"prompts\":[\"a\"]}";
  const std::string bad_utf8 =
      "{\"messages\":[{\"role\":\"user\",\"content\":\"a\xC3\x28\"}],\"input\":\"\xFF\","
      "\"model\":\"\xED\xA0\x80\",\"prompts\":[\"\xC0\xAF\"]}";
  const std::string trailing =
      "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"input\":\"a\",\"model\":\"" +
      model.string() + "\",\"prompts\":[\"a\"]} {}";
  struct Body {
    const char* what;
    std::string bytes;
  } bodies[] = {
      {"40,000 deep", deep}, {"invalid UTF-8", bad_utf8}, {"text after the value", trailing}};
  const char* routes[] = {"/v1/chat/completions", "/v1/embeddings", "/api/v1/models/reload",
                          "/v1/internals/hidden_states"};
  auto post = [&](const std::string& route, const fs::path& file, const std::string& extra) {
    const fs::path headers = root.path() / "headers";
    const std::string out = run("curl -s --max-time 60 -o - -D '" + headers.string() +
                                "' -w ' %{http_code}' -H 'Content-Type: application/json' " +
                                extra + " --data-binary @'" + file.string() + "' " + url + route);
    return std::make_pair(out, fs::exists(headers) ? testkit::read_file(headers) : "");
  };
  for (const Body& b : bodies) {
    const fs::path file = root.path() / "body";
    testkit::write_file(file, b.bytes);
    for (const char* route : routes) {
      SCOPED_TRACE(std::string(b.what) + " to " + route);
      const auto [out, headers] = post(route, file, "");
      ASSERT_GE(out.size(), 4u);
      EXPECT_EQ(out.substr(out.size() - 4), " 400") << out.substr(0, 300);
      EXPECT_EQ(lower(headers).find("exception"), std::string::npos) << headers;
      const Json e = Json::parse(out.substr(0, out.size() - 4), nullptr, false);
      EXPECT_TRUE(e.is_object() && e.contains("error")) << out.substr(0, 300);
    }
  }
  // Past the size limit: refused before the body is read, whether curl waits for a go-ahead
  // (it asks for one before a large body) or sends at once.
  const fs::path big = root.path() / "big";
  {
    std::ofstream f(big, std::ios::binary);
    f << "{\"messages\":\"" << std::string((64u << 20) + 16, 'a') << "\"}";
  }
  for (const char* expect : {"", "-H 'Expect:'"}) {
    SCOPED_TRACE(*expect ? "sent at once" : "after asking");
    const auto t0 = std::chrono::steady_clock::now();
    const auto [out, headers] = post("/v1/chat/completions", big, expect);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out.substr(out.size() - 4), " 413") << out.substr(0, 300) << headers;
    const Json e = Json::parse(out.substr(0, out.size() - 4), nullptr, false);
    EXPECT_EQ(e.value("/error/code"_json_pointer, ""), "payload_too_large") << out;
  }
  fs::remove(big);

  const fs::path ok = root.path() / "ok";
  testkit::write_file(ok, Json(chat_body("tiny-qwen3")).dump());
  const auto [served, headers] = post("/v1/chat/completions", ok, "");
  EXPECT_EQ(served.substr(served.size() - 4), " 200") << served << server.log();
  EXPECT_TRUE(server.wait_ready()) << server.log();
}

}  // namespace
}  // namespace quon
