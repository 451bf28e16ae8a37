// The HTTP transport against a scripted loopback server: what it sends and how it reads answers.
#include <gtest/gtest.h>

#include "testkit/scripted_peer.h"
#include "vesk/mcp/http_client.h"

namespace vesk::mcp {
namespace {

McpServerConfig at(const testkit::ScriptedPeer& peer) {
  McpServerConfig c;
  c.url = peer.url("/mcp");
  c.auth_token = "tok";
  return c;
}

// Plays one session from handshake to loss: a JSON answer, an empty 202, an event stream and a
// 404.
TEST(McpHttpClient, SessionHeadersAndAnswerForms) {
  // The constructor's reply serves when no pushed reply is left, so an unexpected extra request
  // would meet a 500.
  testkit::ScriptedPeer peer(testkit::Reply::whole(500, "{}"));
  auto init = testkit::Reply::whole(
      200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})");
  init.headers = {{"Mcp-Session-Id", "sess-1"}};
  peer.push_reply(init);
  peer.push_reply(testkit::Reply::whole(202, "", "text/plain"));
  // A notification comes first and has to be skipped. The reply is split over two data lines, and
  // the newline that joins them is harmless whitespace between JSON members.
  peer.push_reply(testkit::Reply::sse(
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":2,\n"
      "data: \"result\":{\"tools\":[]}}\n\n"));
  peer.push_reply(testkit::Reply::whole(404, "gone", "text/plain"));
  auto c = HttpMcpClient::connect(at(peer));
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE((*c)->initialize());
  auto list = (*c)->request("tools/list", Json::object());
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, Json::parse(R"({"tools":[]})"));
  EXPECT_FALSE((*c)->session_lost());
  EXPECT_EQ((*c)->request_timed("tools/call", Json::object(), std::chrono::seconds(5)).error(),
            "HTTP MCP status 404 Not Found");
  EXPECT_TRUE((*c)->session_lost());

  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Comparing the whole string works because Json writes object keys in sorted order. The client
  // offers its own version here, while the later headers carry the one the server answered with.
  EXPECT_EQ(reqs[0].body,
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"vesk","version":"0.1.0"},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(reqs[0].has_header("Mcp-Session-Id"));
  EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})");
  // Starts at 1 because the first request is sent before session id and version are known.
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(reqs[i].header("MCP-Protocol-Version"), "2025-03-26");
  }
  // The notification uses up no id: `initialize` took 1, the listing 2 and the tool call 3.
  EXPECT_EQ(Json::parse(reqs[3].body)["id"], 3);
}

// Which refusals mean the server forgot our session (so a new one is opened), and that only a
// request that carried a session id can lose it.
TEST(McpHttpClient, AnswersThatMeanTheSessionIsGone) {
  // `lost` is what is expected when the request carried a session id; without one the flag must
  // stay false. The 500 and 401 rows mention a session on purpose, as the body counts only for a
  // 400.
  const struct {
    int status;
    const char* body;
    bool lost;
  } cases[] = {
      {404, "gone", true},
      {400,
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID )"
       R"(provided"},"id":null})",
       true},
      {400, R"({"error":{"message":"Invalid MCP-SESSION-ID header"}})", true},
      {400, R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad params"},"id":2})", false},
      {500, "session store down", false},
      {401, "no session without a token", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    // Each case gets its own peer and client, since a lost session stays lost for the client's
    // life.
    for (const bool with_session : {true, false}) {
      testkit::ScriptedPeer peer(testkit::Reply::whole(500, "{}"));
      auto init = testkit::Reply::whole(
          200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})");
      if (with_session) init.headers = {{"Mcp-Session-Id", "sess-1"}};
      peer.push_reply(init);
      peer.push_reply(testkit::Reply::whole(202, "", "text/plain"));
      peer.push_reply(testkit::Reply::whole(k.status, k.body));
      auto c = HttpMcpClient::connect(at(peer));
      ASSERT_TRUE(c) << c.error();
      ASSERT_TRUE((*c)->initialize());
      EXPECT_FALSE((*c)->request("tools/list", Json::object()));
      EXPECT_EQ((*c)->session_lost(), k.lost && with_session) << k.status << " " << with_session;
    }
  }
}

// One client runs through all three failures, so its ids go on counting: 1 and 2 for the
// handshakes, 3 for the last request. The first fails because an empty body is not JSON.
TEST(McpHttpClient, FailedHandshakes) {
  testkit::ScriptedPeer peer(testkit::Reply::whole(202, "", "text/plain"));
  auto c = HttpMcpClient::connect(at(peer));
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->initialize().error().starts_with("HTTP MCP json: "));
  // The result names no protocol version, yet the handshake gets as far as the notification. This
  // request has id 2; a plain JSON answer is passed on without comparing ids.
  peer.set_reply(testkit::Reply::whole(200, R"({"id":1,"result":{}})"));
  peer.push_reply(testkit::Reply::whole(200, R"({"id":1,"result":{}})"));
  peer.push_reply(testkit::Reply::whole(500, ""));
  EXPECT_EQ((*c)->initialize().error(), "HTTP MCP notify status 500 Internal Server Error");
  // Id 9 answers nobody, so the stream ends without a reply to request 3.
  peer.push_reply(testkit::Reply::sse("data: {\"id\":9,\"result\":1}\n\n"));
  EXPECT_EQ((*c)->request("x", Json::object()).error(),
            "HTTP MCP sse: no JSON-RPC response with id 3 in stream");
}

}  // namespace
}  // namespace vesk::mcp
