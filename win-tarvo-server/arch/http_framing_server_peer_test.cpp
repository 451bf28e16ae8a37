// The real server program over raw loopback sockets: requests whose end could be read two ways
// are refused at once with 400 and the error object, and the connection ends there, so a
// request sent behind one is never answered; a client that shuts its sending side once its
// request is out is still answered, a chat included, whole or streamed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include "testkit/raw_connection.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon::arch_peer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kModel = "tiny-qwen3";

std::string body_of(const std::string& responses) {
  const size_t at = responses.find("\r\n\r\n");
  return at == std::string::npos ? "" : responses.substr(at + 4);
}

TEST(HttpFramingServer, AmbiguousFramingIsRefusedAndHalfClosedRequestsAreAnswered) {
  std::signal(SIGPIPE, SIG_IGN);
  if (const std::string skip = missing_peer({"tokenizer-qwen3"}); !skip.empty())
    GTEST_SKIP() << skip;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  testkit::TempDir root("http-framing-server");
  const fs::path model = root.path() / kModel;
  ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint("qwen3_bf16", 151936, model));
  const fs::path home = root.path() / "home";
  fs::create_directories(home);
  ServerProcess server(model, home, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();

  Json chat_json = chat_body(kModel);
  chat_json["max_tokens"] = 4;
  const std::string chat = chat_json.dump();
  const std::string post =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(chat.size()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string body25(25, ' ');
  struct Case {
    const char* what;
    std::string request;  // a status request follows it on the connection, unless half-closed
    bool half_close;
    int status;
    int answers;  // 2: the status request behind it was answered too
    bool closed;  // the server ends the connection after the answers
  } cases[] = {
      {"half-closed status request", health, true, 200, 1, true},
      {"half-closed chat", post + length + "\r\n" + chat, true, 200, 1, true},
      {"Content-Length and chunked", post + length + chunked + "\r\n0\r\n\r\n", false, 400, 1,
       true},
      {"chunked and Content-Length", post + chunked + length + "\r\n0\r\n\r\n", false, 400, 1,
       true},
      {"two Content-Length values", post + length + "Content-Length: 2\r\n\r\n" + chat, false, 400,
       1, true},
      {"+25", post + "Content-Length: +25\r\n\r\n" + body25, false, 400, 1, true},
      {"25abc", post + "Content-Length: 25abc\r\n\r\n" + body25, false, 400, 1, true},
      {"-5", post + "Content-Length: -5\r\n\r\n", false, 400, 1, true},
      {"a malformed chunk", post + chunked + "\r\nzz\r\n" + chat + "\r\n0\r\n\r\n", false, 400, 1,
       true},
      {"an unreadable request line", "FOO /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       false, 400, 1, true},
      // Framed well, refused by the route: the request behind it is its own and is served.
      {"a body that is not JSON", post + "Content-Length: 1\r\n\r\n{", false, 400, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::RawConnection raw(server.port());
    ASSERT_TRUE(raw.connected());
    const auto t0 = Clock::now();
    ASSERT_TRUE(raw.send(c.half_close ? c.request : c.request + health));
    if (c.half_close) raw.shut_write();
    // Where the server ends the connection, reading on shows that no further answer comes.
    const std::string got = raw.read_responses(c.answers + (c.closed ? 1 : 0), 60000);
    if (c.status == 400) EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(testkit::status_code(got), c.status) << got;
    EXPECT_EQ(testkit::answers_in(got), c.answers) << got;
    const Json body = Json::parse(body_of(got.substr(0, got.find("HTTP/1.1 ", 1))), nullptr, false);
    EXPECT_TRUE(body.is_object()) << got;
    if (!body.is_object()) {
    } else if (c.status == 400) {
      EXPECT_EQ(body.value("/error/type"_json_pointer, ""), "invalid_request_error") << got;
      EXPECT_FALSE(body.value("/error/message"_json_pointer, "").empty()) << got;
    } else if (c.request == health) {
      EXPECT_EQ(body.value("status", ""), "ready") << got;
    } else {
      EXPECT_EQ(body.value("object", ""), "chat.completion") << got;
      EXPECT_TRUE(body["choices"][0]["message"]["content"].is_string()) << got;
    }
    EXPECT_EQ(raw.closed_within(c.closed ? 5000 : 300), c.closed) << got;
  }

  // A streamed chat whose client shut its sending side runs to its end.
  chat_json["stream"] = true;
  const std::string stream = chat_json.dump();
  testkit::RawConnection raw(server.port());
  ASSERT_TRUE(
      raw.send(post + "Content-Length: " + std::to_string(stream.size()) + "\r\n\r\n" + stream));
  raw.shut_write();
  const std::string streamed = raw.read_until_closed(60000);
  EXPECT_EQ(testkit::status_code(streamed), 200) << streamed;
  EXPECT_NE(streamed.find("\"finish_reason\":\"length\""), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("data: [DONE]"), std::string::npos) << streamed;
  EXPECT_EQ(server.log().find("client disconnected"), std::string::npos) << server.log();
  EXPECT_EQ(server.settled_status(), "ready") << server.log();
}

}  // namespace
}  // namespace quon::arch_peer
