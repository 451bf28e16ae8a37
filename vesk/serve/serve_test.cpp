// The request reader, the dispatch without methods, the peer check, and the line transport
// over real pipes.
#include "vesk/serve/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace vesk::serve {
namespace {

using nlohmann::json;

TEST(Rpc, ParseAndReplyForms) {
  auto r = parse_request(R"({"id":7,"method":"ping","params":{"a":1}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->method, "ping");
  EXPECT_EQ(r->params, json({{"a", 1}}));
  EXPECT_TRUE(parse_request(R"({"method":"x"})")->id.is_null());
  for (const char* bad : {"garbage", "[1]", R"({"id":1})", R"({"method":3})", "{"})
    EXPECT_FALSE(parse_request(bad).has_value()) << bad;
  EXPECT_EQ(RpcResponse::ok("a", {{"k", true}}).to_json(), R"({"id":"a","result":{"k":true}})");
  EXPECT_EQ(dispatch::dispatch(*parse_request(R"({"id":1,"method":"nope"})")).to_json(),
            R"({"error":{"code":-32601,"message":"method not found: nope"},"id":1})");
}

TEST(Rpc, RegisteredMethodAnswers) {
  dispatch::register_method("test.echo",
                            [](const RpcRequest& r) { return RpcResponse::ok(r.id, r.params); });
  EXPECT_EQ(dispatch::dispatch({2, "test.echo", {1, 2}}).to_json(), R"({"id":2,"result":[1,2]})");
}

TEST(Http, PeerCheck) {
  struct Case {
    const char* host;
    std::optional<std::string_view> origin;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9000", std::nullopt, true},
      {"localhost:9000", std::nullopt, true},
      {"localhost:9000", "http://127.0.0.1:9000", true},
      {"127.0.0.1:9000", "http://localhost:9000", true},
      {"attacker.example", std::nullopt, false},
      {"attacker.example:9000", std::nullopt, false},
      {"127.0.0.1:9001", std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"", std::nullopt, false},
      {"127.0.0.1:9000", "http://attacker.example", false},
      {"127.0.0.1:9000", "null", false},
      {"127.0.0.1:9000", "https://127.0.0.1:9000", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http::allowed_peer(c.host, c.origin, 9000), c.ok)
        << c.host << " " << c.origin.value_or("-");
}

// Feeds `input` through the line transport and returns what it wrote.
std::string through_stdio(const std::string& input, Result<void>* result = nullptr) {
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  std::thread writer([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  Result<void> r = stdio::run(in[0], out[1]);
  ::close(out[1]);
  writer.join();
  reader.join();
  ::close(in[0]);
  ::close(out[0]);
  if (result) *result = r;
  return got;
}

TEST(Stdio, BlankLinesSkippedGarbageAnsweredRequestsDispatched) {
  Result<void> r;
  const std::string got = through_stdio(
      "\n   \t\ngarbage\n{\"id\":3,\"method\":\"none\"}\r\n{\"id\":4,\"method\":\"x\"}", &r);
  EXPECT_TRUE(r.has_value());
  std::vector<json> lines;
  for (std::size_t s = 0, nl; (nl = got.find('\n', s)) != std::string::npos; s = nl + 1)
    lines.push_back(json::parse(got.substr(s, nl - s)));
  ASSERT_EQ(lines.size(), 3u) << got;
  EXPECT_TRUE(lines[0]["id"].is_null());
  EXPECT_EQ(lines[0]["error"]["code"], -32700);
  EXPECT_TRUE(lines[0]["error"]["message"].get<std::string>().starts_with("parse error: "));
  EXPECT_FALSE(lines[0].contains("result"));
  EXPECT_EQ(lines[1]["error"]["message"], "method not found: none");
  EXPECT_EQ(lines[2]["id"], 4);
}

TEST(Stdio, LinesLongerThanTheReadBuffer) {
  const std::string big(20000, 'x');
  const std::string got = through_stdio("{\"id\":\"" + big + "\",\"method\":\"m\"}\n");
  EXPECT_EQ(json::parse(got)["id"], big);
}

TEST(Stdio, AClosedOutputEndsTheLoopWithAnIoError) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program has it
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  const std::string line = "{\"id\":1,\"method\":\"m\"}\n";
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  auto r = stdio::run(in[0], out[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  ::close(in[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace vesk::serve
