/*
 * Checks the MCP client layer piece by piece without a live server: message framing, version
 * negotiation, JSON-RPC replies, event streams, auth headers, call rules, timeouts, result text
 * and tool listings. Nearly all tests call free functions directly and compare exact strings, so
 * rewording an error or report breaks them. Framing runs through a helper that feeds a byte string
 * to the reader in chosen chunk sizes and gathers messages until the first error. The connection
 * attempts all use configurations that are refused with an error.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vesk/mcp/http_client.h"
#include "vesk/mcp/manager.h"

namespace vesk::mcp {
namespace {

// Reads every message out of `bytes`, delivered in chunks of `step` bytes.
std::vector<std::string> read_all(const std::string& bytes, std::size_t step) {
  std::size_t pos = 0;
  MessageReader r([&](char* buf, std::size_t n) -> long {
    // The smallest of the room offered, the chunk size and the bytes left. Once the input is used
    // up this is 0, which the reader takes as the end of the stream.
    const std::size_t k = std::min({n, step, bytes.size() - pos});
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  });
  std::vector<std::string> out;
  for (;;) {
    auto m = r.next();
    // Errors join the same list as messages, and the first one ends the loop. Each result
    // therefore ends in an "ERR" entry, even for well-formed input, where it is the closed-stream
    // text.
    out.push_back(m ? m->dump() : "ERR " + m.error());
    if (!m) return out;
  }
}

TEST(McpFraming, ReadsLinesAndContentLengthBlocks) {
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  };
  const std::string closed = std::string("ERR ") + kClosedStream;
  // The body {"a":1} is 7 bytes long, hence the lengths of 7. The header name is case-sensitive,
  // "+7" counts as 7, and the last of repeated lengths decides: 3 then +7 reads 7 bytes, while 7
  // then -7 leaves no usable length. A length of 3 before "abc" frames correctly and fails only as
  // JSON, so {"d":4} is never reached.
  const Case cases[] = {
      {"{\"a\":1}\n\n\r\n{\"b\":2}\r\n", {R"({"a":1})", R"({"b":2})", closed}},
      {"Content-Length:7\r\n\r\n{\"a\":1}", {R"({"a":1})", closed}},
      {"Content-Length: 7\n\n{\"a\":1}", {R"({"a":1})", closed}},
      {"content-length: 7\r\n\r\n{\"a\":1}", {"ERR missing Content-Length"}},
      {"Content-Length: 3\r\nContent-Length: +7\r\nX-Other: 1\r\n\r\n{\"a\":1}\n{\"c\":3}\n",
       {R"({"a":1})", R"({"c":3})", closed}},
      {"Content-Length: 7\r\nContent-Length: -7\r\n\r\n{\"a\":1}", {"ERR missing Content-Length"}},
      {"Content-Length: +\r\n\r\n", {"ERR missing Content-Length"}},
      {"Content-Length: 9\r\n\r\n{\"a\":1}", {"ERR MCP read body: unexpected end of stream"}},
      {"Content-Length: 3\r\n\r\nabc{\"d\":4}\n", {"ERR MCP json: "}},
      {"", {closed}},
  };
  for (const Case& c : cases) {
    // One byte at a time splits every header, line ending and body across reads; 8192 is larger
    // than any input here, so nothing need be split. Both must give the same messages.
    for (std::size_t step : {std::size_t{1}, std::size_t{8192}}) {
      auto got = read_all(c.bytes, step);
      // Must stop the test on a mismatch, because the loop below indexes the wanted list by the
      // position in the result.
      ASSERT_EQ(got.size(), c.want.size()) << c.bytes;
      for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i].starts_with(c.want[i])) << c.bytes << " -> " << got[i];
    }
  }
}

TEST(McpProtocol, NegotiatesTheThreeVersions) {
  EXPECT_EQ(*negotiate("2025-06-18", std::nullopt), "2025-06-18");
  // The server may choose an older version than the one requested, as long as it is supported;
  // with no offer the requested one stands.
  EXPECT_EQ(*negotiate("2025-06-18", "2024-11-05"), "2024-11-05");
  EXPECT_EQ(negotiate("2025-06-18", "2099-01-01").error(),
            "MCP: server requires protocol 2099-01-01, which vesk does not implement "
            "(supported: 2025-06-18, 2025-03-26, 2024-11-05)");
  EXPECT_TRUE(supports("2025-03-26"));
  // Versions match exactly, not as a date range: one day after a supported version is refused.
  EXPECT_FALSE(supports("2025-03-27"));
}

TEST(McpProtocol, ReplyRules) {
  EXPECT_EQ(jsonrpc_result(Json::parse(R"({"error":{"message":"m"}})")).error(), "MCP error -1: m");
  EXPECT_EQ(jsonrpc_result(Json::parse(R"({"error":{"code":-32601}})")).error(),
            "MCP error -32601: unknown MCP error");
  // This code is 2^64 - 1, too large for a signed 64-bit integer, so it is reported as -1, just
  // like a missing code.
  EXPECT_EQ(jsonrpc_result(Json::parse(R"({"error":{"code":18446744073709551615}})")).error(),
            "MCP error -1: unknown MCP error");
  EXPECT_EQ(*jsonrpc_result(Json::parse(R"({"id":1})")), Json(nullptr));
  // A reply wrapped in an array is not searched for its result; it reads as null.
  EXPECT_EQ(*jsonrpc_result(Json::parse(R"([{"id":1,"result":2}])")), Json(nullptr));
  EXPECT_EQ(*jsonrpc_result(Json::parse(R"({"result":{"x":1}})")), Json::parse(R"({"x":1})"));
}

TEST(McpHttp, EventStreams) {
  // Data lines of one event are joined by a line feed, with or without a space after the colon.
  // The ": c" comment is dropped, and the last event counts although no empty line ends it.
  EXPECT_EQ(data_events("event: message\r\ndata: {\"a\":\r\ndata:1}\r\n\r\n: c\ndata:x\n"),
            (std::vector<std::string>{"{\"a\":\n1}", "x"}));
  // Only the last event answers id 1. The others have no id, are not JSON, or carry the float 1.0,
  // which must not equal the integer; accepting it would return 0.
  const std::string body =
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
      "data: not json\n\n"
      "data: {\"id\":1.0,\"result\":0}\n\n"
      "data: {\"id\":1,\"result\":{\"ok\":true}}\n\n";
  EXPECT_EQ(*sse_response(body, 1), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(sse_response(body, 2).error(),
            "HTTP MCP sse: no JSON-RPC response with id 2 in stream");
}

TEST(McpHttp, AuthHeadersNeverLeakSecrets) {
  McpServerConfig c;
  EXPECT_EQ(auth_diagnostics(c),
            std::vector<std::string>{"transport: stdio (no HTTP auth headers sent)"});
  c.url = "http://h/mcp";
  EXPECT_EQ(auth_diagnostics(c).back(),
            "auth: not configured (HTTP may fail on protected endpoints)");
  c.auth_token = "s3cr3t";
  EXPECT_EQ(auth_headers(c).at("Authorization"), "Bearer s3cr3t");
  // A configured header equal to what the token would produce is no conflict; only a differing
  // value is.
  c.headers["Authorization"] = "Bearer s3cr3t";
  EXPECT_FALSE(auth_conflicts(c));
  c.headers["Authorization"] = "Bearer other-value";
  c.headers["X-Api"] = "k9";
  auto conflict = auth_conflicts(c);
  ASSERT_TRUE(conflict);
  EXPECT_NE(conflict->find("Authorization"), std::string::npos);
  auto lines = auth_diagnostics(c);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "conflict: " + *conflict);
  EXPECT_EQ(lines[2], "auth headers: Authorization, X-Api");
  // Header names may be shown, but neither the token nor any header value may appear in a
  // diagnostic line.
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(l.find("other-value"), std::string::npos);
    EXPECT_EQ(l.find("k9"), std::string::npos);
  }
  auto failed = HttpMcpClient::connect(c);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), *conflict);
  c.auth_token.reset();
  c.headers = {{"X-Bad", "a\nb"}};
  EXPECT_TRUE(HttpMcpClient::connect(c).error().starts_with("bad header value for 'X-Bad': "));
  c.headers = {{"Bad Name", "v"}};
  EXPECT_TRUE(HttpMcpClient::connect(c).error().starts_with("bad header name 'Bad Name': "));
  // The bad header name is still set, so this also fixes the order: the blank url is reported
  // first.
  c.url = "  ";
  EXPECT_EQ(HttpMcpClient::connect(c).error(), "HTTP server requires url");
  EXPECT_FALSE(refresh_oauth_token());
}

TEST(McpCallRules, ScopeDecisions) {
  McpServerConfig c;
  // Deny rules win over allow rules, even over an allow of everything.
  c.deny = {"write_*"};
  c.allow = {"*"};
  EXPECT_EQ(*decide(c, "write_file"), "denied by rule 'write_*'");
  EXPECT_FALSE(decide(c, "read"));
  McpServerConfig d;
  d.default_scope = ScopeDefault::Deny;
  EXPECT_EQ(*decide(d, "x"), "this server is default-deny and grants no scope for it");
  d.allow = {"only"};
  EXPECT_FALSE(decide(d, "only"));
  EXPECT_EQ(*decide(d, "other"), "not in this server's allow list");
  // A star is a wildcard at the end of a rule, as in "write_*"; in the middle it is an ordinary
  // character.
  EXPECT_TRUE(matches("a*b", "a*b"));
  EXPECT_FALSE(matches("a*b", "axb"));
  EXPECT_FALSE(matches("Read", "read"));
}

TEST(McpCallRules, ArgumentValidation) {
  const Json schema = Json::parse(R"({"type":"object","required":["path",3,"n"],
    "properties":{"n":{"type":"integer"},"mode":{"enum":[1,"a",null,true,[2],{"k":1.5}]},
                  "s":{"type":"string"},"x":{"type":"mystery"}}})");
  struct Case {
    const char* args;
    const char* want;  // "" passes
  };
  // The non-string 3 in "required" is ignored, and so are the unknown type "mystery" and the
  // undeclared "extra". Only the first missing argument is named. A number written 3.0 is not an
  // integer, and 1.0 does not equal the enum's 1.
  const Case cases[] = {
      {R"({})", "missing required argument 'path'"},
      {R"([1])", "expects an object of arguments, got array"},
      {R"({"path":1,"n":3.0})", "argument 'n' must be integer, got number"},
      {R"({"path":1,"n":-3,"s":null})", "argument 's' must be string, got null"},
      {R"({"path":1,"n":3,"x":[],"extra":1})", ""},
      {R"({"path":1,"n":3,"mode":"a"})", ""},
      {R"({"path":1,"n":3,"mode":1.0})",
       "argument 'mode' must be one of [Number(1), String(\"a\"), Null, Bool(true), Array "
       "[Number(2)], Object {\"k\": Number(1.5)}], got 1.0"},
  };
  for (const Case& c : cases) {
    auto r = validate_args(schema, Json::parse(c.args));
    EXPECT_EQ(r.value_or(""), c.want) << c.args;
  }
  EXPECT_FALSE(validate_args(Json::parse(R"({"type":"array","required":["a"]})"), Json{}));
}

TEST(McpCallRules, TimeoutsAndResults) {
  McpServerConfig c;
  EXPECT_EQ(resolve(c, "t"), std::chrono::seconds(60));
  c.timeout_secs = 10;
  // A tool's own timeout replaces the server's, upwards too: 90 against 10. Zero at either level
  // means no limit, not an immediate timeout.
  c.tool_timeouts = {{"free", 0}, {"slow", 90}};
  EXPECT_EQ(resolve(c, "t"), std::chrono::seconds(10));
  EXPECT_EQ(resolve(c, "slow"), std::chrono::seconds(90));
  EXPECT_EQ(resolve(c, "free"), std::nullopt);
  c.timeout_secs = 0;
  EXPECT_EQ(resolve(c, "t"), std::nullopt);

  auto text = format_tool_result(Json::parse(
      R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}]})"));
  EXPECT_EQ(*text, "a\nb");
  const Json image = Json::parse(R"({"content":[{"type":"image","data":"x"}]})");
  // With no text part to show, the whole result is returned as indented JSON rather than an empty
  // string.
  EXPECT_EQ(*format_tool_result(image), image.dump(2));
  EXPECT_EQ(format_tool_result(Json::parse(R"({"isError":true,"content":[]})")).error(),
            "MCP tool returned an error");
  EXPECT_EQ(format_tool_result(
                Json::parse(R"({"isError":true,"content":[{"type":"text","text":"bad"}]})"))
                .error(),
            "bad");
}

TEST(McpManager, RefreshReportText) {
  EXPECT_EQ(RefreshReport::diff({"a", "b"}, {"b", "a"}).text(), "2 tool(s) \u00b7 unchanged");
  // The count is that of the new list. Added names are sorted, since "c" came before "b", and the
  // order of tools alone is no change.
  EXPECT_EQ(RefreshReport::diff({"a", "z"}, {"c", "a", "b"}).text(),
            "3 tool(s) \u00b7 +2 (b, c) \u00b7 -1 (z)");
  EXPECT_EQ(RefreshReport::diff({"a"}, {}).text(), "0 tool(s) \u00b7 -1 (a)");
}

TEST(McpManager, CollectSpecsDefaults) {
  McpManager m(Servers{});
  std::vector<McpToolSpec> out;
  collect_specs(m, "s",
                Json::parse(R"([{"name":"a","description":"d","inputSchema":{"type":"object"}},
      {"name":"b"},{"description":"x"},{"name":"a"}])"),
                out);
  // The nameless entry is skipped while both tools named "a" stay in the list. The schema map
  // holds one entry per name, and the later "a" wins.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].description, "MCP tool");
  EXPECT_EQ(out[1].input_schema, Json::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(m.schemas.at("s").size(), 2u);
  EXPECT_EQ(m.schemas.at("s").at("a"), out[2].input_schema);
  EXPECT_EQ(inventory_name("s", "t"), "mcp__s__t");
}

}  // namespace
}  // namespace vesk::mcp
