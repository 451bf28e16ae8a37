// The request gate as a table: which Host, Origin and Content-Type headers pass for a server
// bound to loopback, to a named address and to every address.
#include "win-tarvo-server/runtime/request_gate.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <utility>
#include <vector>

namespace quon {
namespace {

// Checks the gate at two levels, with tables of inputs and expected answers. The first two tests
// call the single predicates with header text, while the last builds whole requests and compares
// the status of gate_request, which also pins the order and combination of the checks. No server
// or socket is involved: a request is a plain struct filled in by hand. Each failure message
// carries the row's input or its label, so a broken row can be found without a debugger.
TEST(RequestGate, HostHeaders) {
  struct Case {
    const char* host;
    const char* bound;
    const char* local;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8765", "127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", true},
      {"localhost:8765", "127.0.0.1", "127.0.0.1", true},
      {"LocalHost:8765", "127.0.0.1", "127.0.0.1", true},
      {"127.1.2.3:80", "127.0.0.1", "127.0.0.1", true},
      {"[::1]:8765", "127.0.0.1", "127.0.0.1", true},
      {"", "127.0.0.1", "127.0.0.1", true},
      {"evil.example", "127.0.0.1", "127.0.0.1", false},
      {"evil.example:8765", "127.0.0.1", "127.0.0.1", false},
      {"localhost.evil.example:8765", "127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1.evil.example", "127.0.0.1", "127.0.0.1", false},
      {"[::1]x", "127.0.0.1", "127.0.0.1", false},
      {"10.0.0.5:8765", "127.0.0.1", "127.0.0.1", false},
      // A named bind is reached by its name; a wildcard bind by the address the client used.
      {"10.0.0.5:8765", "10.0.0.5", "10.0.0.5", true},
      {"box.lan:8765", "box.lan", "10.0.0.5", true},
      {"evil.example", "box.lan", "10.0.0.5", false},
      {"10.0.0.5:8765", "0.0.0.0", "10.0.0.5", true},
      {"[fd00::5]:8765", "::", "fd00::5", true},
      {"evil.example:8765", "0.0.0.0", "10.0.0.5", false},
      {"10.0.0.6:8765", "0.0.0.0", "10.0.0.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host_header_allowed(c.host, c.bound, c.local), c.allowed)
        << c.host << " bound " << c.bound << " at " << c.local;
  }
}

TEST(RequestGate, OriginsAndMediaTypes) {
  const std::pair<const char*, bool> origins[] = {
      {"http://127.0.0.1:3000", true},
      {"http://localhost", true},
      {"https://localhost:8443", true},
      {"http://[::1]:5173", true},
      {"http://evil.example", false},
      {"https://evil.example:8765", false},
      {"null", false},
      {"file://", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://127.0.0.1/path", false},
  };
  for (const auto& [origin, allowed] : origins)
    EXPECT_EQ(origin_allowed(origin), allowed) << origin;
  // The row with blanks around the type passes through trim, and "application/jsonp" fails because
  // the comparison is for equality, not for a common start.
  const std::pair<const char*, bool> types[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {" application/json ", true},
      {"text/plain", false},
      {"text/plain; charset=application/json", false},
      {"application/x-www-form-urlencoded", false},
      {"multipart/form-data; boundary=x", false},
      {"application/jsonp", false},
      {"", false},
  };
  for (const auto& [type, json] : types) EXPECT_EQ(is_json_media_type(type), json) << type;
}

TEST(RequestGate, WholeRequests) {
  // The two rows around 67108864 (64 x 1024 x 1024) pin the body limit from both sides: that
  // length passes and one byte more gives 413. A change to kMaxRequestBodyBytes must move both
  // rows. The row of 30 significant digits is refused by its digit count, before any conversion,
  // while the one with many leading zeros has a single significant digit and passes as 2.
  struct Case {
    const char* what;
    const char* method;
    // A list of pairs rather than a map, so that one row can send the same header twice, as "two
    // hosts" does.
    std::vector<std::pair<const char*, const char*>> headers;
    // The expected verdict status; 0 means the request passes.
    int status;
    // Rows that leave the path out get an ordinary route, where a multipart form is refused. Rows
    // that test the upload exception name its path as their last value. The default works only
    // while this field stays last.
    const char* path = "/v1/chat/completions";
  } cases[] = {
      {"local JSON post",
       "POST",
       {{"Host", "127.0.0.1:1"}, {"Content-Type", "application/json"}, {"Content-Length", "2"}},
       0},
      {"bodiless post", "POST", {{"Host", "127.0.0.1:1"}, {"Content-Length", "0"}}, 0},
      {"get", "GET", {{"Host", "localhost:1"}}, 0},
      {"loopback page",
       "POST",
       {{"Host", "127.0.0.1:1"},
        {"Origin", "http://localhost:3000"},
        {"Content-Type", "application/json"}},
       0},
      {"rebound name", "GET", {{"Host", "evil.example"}}, 403},
      {"two hosts", "GET", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, 403},
      {"foreign page", "GET", {{"Host", "127.0.0.1:1"}, {"Origin", "http://evil.example"}}, 403},
      {"plain text body",
       "POST",
       {{"Host", "127.0.0.1:1"}, {"Content-Type", "text/plain"}, {"Content-Length", "2"}},
       415},
      {"form body",
       "POST",
       {{"Host", "127.0.0.1:1"}, {"Content-Type", "application/x-www-form-urlencoded"}},
       415},
      {"untyped body", "POST", {{"Host", "127.0.0.1:1"}, {"Content-Length", "12"}}, 415},
      {"upload form",
       "POST",
       {{"Host", "127.0.0.1:1"}, {"Content-Type", "Multipart/Form-Data; boundary=x"}},
       0,
       "/v1/audio/transcriptions"},
      {"upload form elsewhere",
       "POST",
       {{"Host", "127.0.0.1:1"}, {"Content-Type", "multipart/form-data; boundary=x"}},
       415},
      {"upload form from a foreign page",
       "POST",
       {{"Host", "127.0.0.1:1"},
        {"Origin", "http://evil.example"},
        {"Content-Type", "multipart/form-data; boundary=x"}},
       403,
       "/v1/audio/transcriptions"},
      {"plain text upload",
       "POST",
       {{"Host", "127.0.0.1:1"}, {"Content-Type", "text/plain"}},
       415,
       "/v1/audio/transcriptions"},
      {"untyped chunked body",
       "POST",
       {{"Host", "127.0.0.1:1"}, {"Transfer-Encoding", "chunked"}},
       415},
      {"body at the limit",
       "POST",
       {{"Host", "127.0.0.1:1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "67108864"}},
       0},
      {"body a byte past the limit",
       "POST",
       {{"Host", "127.0.0.1:1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "67108865"}},
       413},
      {"length past any integer",
       "POST",
       {{"Host", "127.0.0.1:1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "000123456789012345678901234567890"}},
       413},
      {"long length with leading zeros",
       "POST",
       {{"Host", "127.0.0.1:1"},
        {"Content-Type", "application/json"},
        {"Content-Length", "0000000000000000000000000002"}},
       0},
      {"long body on a get",
       "GET",
       {{"Host", "127.0.0.1:1"}, {"Content-Length", "99999999999"}},
       413},
  };
  for (const Case& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.local_addr = "127.0.0.1";
    // emplace adds to the headers without replacing an equal name, so both Host values arrive and
    // the count check in gate_request sees two.
    for (const auto& [k, v] : c.headers) req.headers.emplace(k, v);
    const GateVerdict v = gate_request(req, "127.0.0.1");
    EXPECT_EQ(v.status, c.status) << c.what << ": " << v.message;
    // Only refusals have an error body to check; for a status of 0 gate_error_body would fall
    // through to its "forbidden" code. The search covers just the fixed opening of the JSON, so
    // the wording of messages can change without touching this test.
    if (c.status != 0) {
      EXPECT_NE(gate_error_body(v).find("{\"error\":{\"message\":\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quon
