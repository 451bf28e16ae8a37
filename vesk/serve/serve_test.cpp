// The serve core's broadcast and uptime text, the envelope reader and writer, the registry and
// dispatch, the body reader's refusals, the line transport over real pipes, and the files API
// on real files, links and a FIFO.
#include "vesk/serve/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/serve/body.h"
#include "vesk/serve/core.h"
#include "vesk/serve/envelope.h"
#include "vesk/serve/files.h"
#include "vesk/serve/framing.h"
#include "vesk/serve/methods.h"
#include "vesk/serve/token.h"
#include "vesk/util/utf8.h"

namespace vesk::serve {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The one process-wide core, made once for every test here.
core::ServeCore& test_core() {
  // The static's initialiser runs once, on the first call, so both init calls happen in this order
  // however many tests ask for the core. The second is there for one test to show that it changes
  // nothing. Events, queue and configuration are shared by the tests that run in this process.
  static bool done = [] {
    config::LoadedConfig first;
    first.config.provider.model = "first";
    core::init(first);
    config::LoadedConfig second;
    second.config.provider.model = "second";
    core::init(second);
    return true;
  }();
  (void)done;
  return core::core();
}

TEST(Core, UptimeText) {
  // Two units at most are shown. From one hour on the seconds are dropped, so 3725 = 3600 + 2*60 +
  // 5 reads "1h 2m". Hours are not rolled into days: 90061 = 25*3600 + 61 reads "25h 1m".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s"},       {59, "59s"},     {60, "1m 0s"},     {3599, "59m 59s"},
      {3600, "1h 0m"}, {3725, "1h 2m"}, {90061, "25h 1m"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(http::format_uptime(t), want) << t;
}

TEST(Core, SecondInitKeepsTheFirstState) {
  EXPECT_EQ(test_core().config.config.provider.model, "first");
}

TEST(Core, EmitRendersOnceInKeyOrderAndOnlyToCurrentReaders) {
  core::ServeCore& c = test_core();
  core::emit("r0", "done", json::object());  // nobody listens: gone for good
  // Both subscribe after r0 and before r1, so each must see r1 and r2 and neither may see r0.
  auto a = c.events.subscribe();
  auto b = c.events.subscribe();
  json payload = json::object();
  payload["ok"] = true;
  core::emit("r1", "done", payload);
  core::emit("r2", "delta", {{"text", "hi"}});
  for (auto* sub : {&a, &b}) {
    auto first = sub->recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(first);
    // The first star opens the optional that recv_for returns, the second reaches the event's
    // text. The keys come out sorted: data, request_id, type.
    EXPECT_EQ(**first, R"({"data":{"ok":true},"request_id":"r1","type":"done"})");
    auto second = sub->recv_for(std::chrono::seconds(5));
    ASSERT_TRUE(second);
    EXPECT_EQ(**second, R"({"data":{"text":"hi"},"request_id":"r2","type":"delta"})");
    // A zero wait only looks at what is already there. Nothing may be left, which rules out both a
    // late r0 and a doubled event.
    EXPECT_FALSE(sub->recv_for(std::chrono::milliseconds(0)));
  }
}

TEST(Core, ASlowReaderLosesItsOldestEventsAndNeverHoldsUpTheWriter) {
  core::ServeCore& c = test_core();
  auto slow = c.events.subscribe();
  // Writer and reader are the same thread, and nothing is read until all 300 events are out. An
  // emit that waited for room would hang the test here.
  for (int i = 0; i < 300; ++i) core::emit("r", "delta", {{"i", i}});
  auto next = slow.recv_for(std::chrono::seconds(5));
  ASSERT_TRUE(next);
  // A reader keeps the newest 256 events. Of 0 to 299 the oldest 44 are gone, so the first one
  // received carries i = 44.
  EXPECT_EQ(json::parse(**next)["data"]["i"], 300 - 256);
  int last = 0;
  while (auto e = slow.recv_for(std::chrono::milliseconds(0))) last = json::parse(**e)["data"]["i"];
  // The drain ends on the newest event: loss happens at the old end only.
  EXPECT_EQ(last, 299);
}

TEST(Core, QueueAndTurnCount) {
  // Called for its effect alone. The dispatches below need an initialised core, also when this
  // test is run by itself.
  test_core();
  EXPECT_EQ(core::turn_count(), 0u);
  const auto id = methods::session::gen_id();
  EXPECT_TRUE(id.starts_with("req-" + std::to_string(::getpid()) + "-")) << id;
  // The reply gives the queue's length after the add, so 1 and then 2. This expects the
  // process-wide queue to start empty; a test that queued text earlier in the same process would
  // shift these numbers.
  auto q1 = dispatch::dispatch({1, "session.queue", {{"text", "a"}}});
  auto q2 = dispatch::dispatch({2, "session.queue", {{"text", "b"}}});
  EXPECT_EQ(q1.to_json(), R"({"id":1,"result":{"queued":1}})");
  EXPECT_EQ(q2.to_json(), R"({"id":2,"result":{"queued":2}})");
  EXPECT_EQ(core::queue_snapshot(), (std::vector<std::string>{"a", "b"}));
  // Reading the snapshot did not empty the queue: both texts are still listed here. The model is
  // the one from the first init.
  EXPECT_EQ(dispatch::dispatch({3, "session.state", nullptr}).to_json(),
            R"({"id":3,"result":{"active_turns":0,"model":"first","provider":"mlx",)"
            R"("queued":["a","b"]}})");
  // Interrupting a turn that does not exist is an ordinary result with a reason, not an RPC error.
  EXPECT_EQ(
      dispatch::dispatch({4, "session.interrupt", {{"request_id", "gone"}}}).to_json(),
      R"({"id":4,"result":{"interrupted":false,"reason":"no in-flight turn for request_id"}})");
}

TEST(Envelope, ReadingRules) {
  // For accepted texts, id and params hold what the reader must produce; for refused ones they are
  // unused. Among the expected values {{"a", 1}} builds an object and {1} builds the array [1].
  struct Case {
    const char* text;
    bool ok;
    json id;
    json params;
  } cases[] = {
      {R"({"id":7,"method":"ping","params":{"a":1}})", true, 7, {{"a", 1}}},
      {R"({"method":"ping"})", true, nullptr, nullptr},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", true, "a", json::object()},
      {R"([5,"ping"])", true, 5, nullptr},
      {R"([null,"ping",[1]])", true, nullptr, {1}},
      {R"({"id":1,"method":"ping","method":"ping"})", false, {}, {}},
      {R"([{"id":1,"method":"ping"}])", false, {}, {}},
      {R"([1])", false, {}, {}},
      {R"([1,"ping",{},4])", false, {}, {}},
      {R"([1,2])", false, {}, {}},
      {R"({"id":1})", false, {}, {}},
      {R"({"method":3})", false, {}, {}},
      {R"({"id":1,"method":"ping"} x)", false, {}, {}},
      {R"({"id":1,"meth)", false, {}, {}},
  };
  // Two shapes are accepted: an object, or an array of id, method and optional params. A missing
  // id or params is read as null, and a "jsonrpc" member does no harm. A repeated key, a batch, a
  // fourth array element, a method that is not a string and text after the value are all refused.
  for (const Case& c : cases) {
    auto r = parse_request(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A refused request has no value to look into.
    if (!c.ok) continue;
    EXPECT_EQ(r->method, "ping") << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->params, c.params) << c.text;
  }
}

TEST(Envelope, RepliesWriteIdFirst) {
  // Sorted keys would give this same text, since "id" comes before "result". The error reply below
  // is the telling case: sorted, "error" would come before "id".
  EXPECT_EQ(RpcResponse::ok("a", {{"k", true}}).to_json(), R"({"id":"a","result":{"k":true}})");
  EXPECT_EQ(RpcResponse::err(nullptr, -32700, "parse error: x").to_json(),
            R"({"id":null,"error":{"code":-32700,"message":"parse error: x"}})");
}

TEST(Registry, ElevenMethodsSortedAndTheirErrors) {
  // The list is compared whole, so adding, removing or renaming a method must be matched here, in
  // sorted order.
  EXPECT_EQ(method::names(),
            (std::vector<std::string>{"files.list", "files.read", "initialize", "methods.list",
                                      "models.list", "ping", "session.interrupt", "session.prompt",
                                      "session.queue", "session.state", "tools.list"}));
  EXPECT_EQ(method::find("ping")->name, std::string("ping"));
  // Lookup is case-sensitive.
  EXPECT_EQ(method::find("Ping"), nullptr);
  // Null params, an absent key, a value of the wrong type and params that are not an object all
  // get the same answer; the caller is not told which it was.
  for (const json& params : {json(nullptr), json::object(), json{{"text", 5}}, json::array()}) {
    auto r = method::str_param(params, "text");
    ASSERT_FALSE(r) << params;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, "missing string param: text");
  }
  EXPECT_EQ(dispatch::dispatch({7, "nope", nullptr}).to_json(),
            R"({"id":7,"error":{"code":-32601,"message":"method not found: nope"}})");
  // Ping takes no params and does not object to being given some.
  EXPECT_EQ(dispatch::dispatch({1, "ping", {1, 2}}).to_json(), R"({"id":1,"result":"pong"})");
  EXPECT_EQ(dispatch::dispatch({1, "initialize", nullptr}).to_json(),
            R"({"id":1,"result":{"build":"unknown","protocol":"vesk-native-1",)"
            R"("server":"vesk serve","version":"0.1.0"}})");
  // The text is sent under the wrong key on purpose: this reaches the parameter check and stops
  // there, so no turn is started.
  EXPECT_EQ(dispatch::dispatch({1, "session.prompt", {{"text", "x"}}}).to_json(),
            R"({"id":1,"error":{"code":-32602,"message":"missing string param: prompt"}})");
}

TEST(Registry, ModelsListMapsEveryCatalogueEntryInOrder) {
  // The trailing flags are positional, so the two entries carry different mixes of them: a flag
  // mapped to the wrong key shows up in the expected reply. Both share a display name and m1
  // stands before m0, so any sorting or merging by name or id would show as well.
  const model_catalog::ModelEntry a("Model One", "m1", "anthropic", std::nullopt, 200000, 0, true,
                                    true, false, false, false);
  const model_catalog::ModelEntry b("Model One", "m0", "anthropic", std::nullopt, 200000, 0, false,
                                    true, true, true, true);
  model_catalog::install({a, b});
  EXPECT_EQ(dispatch::dispatch({1, "models.list", "ignored"}).to_json(),
            R"({"id":1,"result":{"models":[)"
            R"({"available":true,"ctx_window":200000,"display_name":"Model One","local":false,)"
            R"("model_id":"m1","provider":"anthropic","supports_images":true,)"
            R"("supports_reasoning":false,"supports_tools":false},)"
            R"({"available":false,"ctx_window":200000,"display_name":"Model One","local":true,)"
            R"("model_id":"m0","provider":"anthropic","supports_images":true,)"
            R"("supports_reasoning":true,"supports_tools":true}]}})");
  // Puts the process-wide catalogue back to empty for later tests, and shows that no models gives
  // an empty array, not null.
  model_catalog::install({});
  EXPECT_EQ(dispatch::dispatch({2, "models.list", nullptr}).to_json(),
            R"({"id":2,"result":{"models":[]}})");
}

TEST(Body, RefusalsNameWhatFailed) {
  // JSON that parses but does not fit the request gets 422; text that does not parse gets 400.
  auto missing = body::read<RpcRequest>(R"({"id":1})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 422);
  EXPECT_NE(missing.error().message.find("method"), std::string::npos);
  auto typed = body::read<RpcRequest>(R"({"method":5})");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().status, 422);
  // A field of the wrong type is named at the start of the message.
  EXPECT_TRUE(typed.error().message.starts_with("method: ")) << typed.error().message;
  auto broken = body::read<RpcRequest>("{\"id\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 400);
  // A syntax error says where the parser stopped.
  EXPECT_NE(broken.error().message.find("line 1"), std::string::npos) << broken.error().message;
  // The type is compared without regard to case, parameters after a semicolon are ignored, and a
  // "+json" suffix counts as JSON. An empty type does not, nor does "text/json".
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         "application/vnd.api+json"})
    EXPECT_TRUE(body::is_json_content_type(ok)) << ok;
  for (const char* bad : {"", "text/plain", "text/json", "application/jsonx", "json"})
    EXPECT_FALSE(body::is_json_content_type(bad)) << bad;
}

TEST(Body, NestingIsBoundedBeforeAnyTreeIsBuilt) {
  // Builds `depth` openings followed by as many closings. With the object opening the innermost
  // value is missing, as in {"k":}, so that text is not valid JSON; the depth check must refuse it
  // by its brackets alone.
  const auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string text;
    std::optional<std::string> refused;  // the start of the refusal, if any
  };
  const std::string k = std::to_string(body::kMaxDepth);
  const std::vector<Case> cases = {
      {nested(body::kMaxDepth, "[", "]"), std::nullopt},
      {nested(body::kMaxDepth + 1, "[", "]"),
       "nesting too deep at line 1, column " + std::to_string(body::kMaxDepth + 1)},
      {nested(body::kMaxDepth + 1, "{\"k\":", "}"), "nesting too deep at line 1, column "},
      {"{\n\"a\":\n" + nested(body::kMaxDepth, "[", "]") + "}",
       "nesting too deep at line 3, column " + k},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(40000, '[') + "\\\"" + std::string(40000, '{') + "\"]", std::nullopt},
      // Depth is what is open at once, not how many brackets there are.
      {[] {
         // Holds 1 + 2*2000 = 4001 opening brackets, yet at most 3 are open at once: the outer one
         // and the two of each item. The final 0 keeps the last comma from trailing.
         std::string s = "[";
         for (int i = 0; i < 2000; ++i) s += "[[]],";
         return s + "0]";
       }(),
       std::nullopt},
      // The bound holds for a text that never closes, as a broken body is.
      {std::string(40000, '['), "nesting too deep"},
  };
  for (const Case& c : cases) {
    // No value means the text is within the bound; otherwise the value is the refusal, which
    // starts with the place of the first bracket too many.
    const auto got = body::too_deep(c.text);
    if (!c.refused) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    // Only the start of the text is printed, as some cases are tens of thousands of characters
    // long.
    ASSERT_TRUE(got) << c.text.substr(0, 40);
    EXPECT_TRUE(got->starts_with(*c.refused)) << *got;
  }
  // The readers refuse it as malformed JSON, the line transport's and the body reader's alike.
  const std::string deep =
      "{\"id\":1,\"method\":\"ping\",\"params\":" + nested(40000, "[", "]") + "}";
  auto r = body::read<RpcRequest>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_TRUE(r.error().message.starts_with("nesting too deep")) << r.error().message;
  // One less than the bound, because the request's own brace is the outermost level: together they
  // reach kMaxDepth exactly and must pass.
  auto within = body::read<RpcRequest>(
      "{\"id\":1,\"method\":\"ping\",\"params\":" + nested(body::kMaxDepth - 1, "[", "]") + "}");
  EXPECT_TRUE(within);
}

TEST(Body, TheReadersRefusalOfBrokenUtf8IsItselfUtf8) {
  // The broken bytes sit inside a string, where a message that quotes the input could carry them
  // along.
  auto r = body::read<RpcRequest>("{\"id\":1,\"method\":\"\xff\xfe\"}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400);
  EXPECT_TRUE(util::is_valid_utf8(r.error().message)) << r.error().message;
  // and it can be written into a JSON reply without an exception
  const json reply{{"message", r.error().message}};
  // By default dump throws on a string that is not valid UTF-8, so a raw byte in the message would
  // turn a refusal into an exception.
  EXPECT_NO_THROW((void)reply.dump());
  // Here compact replaces the bad byte with U+FFFD, written as EF BF BD. The literals are split
  // because a hex escape takes every hex digit after it: "\xffb" would be read as one escape.
  EXPECT_EQ(body::compact(json{{"text",
                                "a\xff"
                                "b"}}),
            "{\"text\":\"a\xef\xbf\xbd"
            "b\"}");
}

// Feeds `input` through the line transport and returns what it wrote.
std::string through_stdio(const std::string& input, Result<void>* result = nullptr) {
  // One pipe feeds the transport, the other collects its replies.
  int in[2], out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Writing and reading get a thread each because a pipe holds a limited amount: with long input
  // or output a single thread would block before run could make progress. Closing the write end
  // afterwards gives run its end of input.
  std::thread writer([&] {
    (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
  });
  std::string got;
  // Reads until end of file, which comes only when the last write end is closed. So out[1] has to
  // be closed after run returns and before this thread is joined, or the join would never return.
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
  // Callers that care only about the text leave this out.
  if (result) *result = r;
  return got;
}

TEST(Stdio, BlankLinesSkippedGarbageAnsweredRequestsDispatched) {
  Result<void> r;
  // Besides the blank lines and the garbage, one request ends in a carriage return and line feed,
  // and the last has no line end at all. Both must still be answered.
  const std::string got = through_stdio(
      "\n   \t\ngarbage\n{\"id\":3,\"method\":\"none\"}\r\n{\"method\":\"ping\"}", &r);
  EXPECT_TRUE(r.has_value());
  // Only the start is compared; the rest of the message is the parser's own wording.
  EXPECT_TRUE(got.starts_with(R"({"id":null,"error":{"code":-32700,"message":"parse error: )"))
      << got;
  EXPECT_NE(got.find("\n{\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not found: "
                     "none\"}}\n{\"id\":null,\"result\":\"pong\"}\n"),
            std::string::npos)
      << got;
}

TEST(Stdio, ADeepLineIsAParseErrorAndTheNextLineIsAnswered) {
  Result<void> r;
  // The first line is well-formed JSON, so depth is the only ground for refusing it. Its id is not
  // echoed: the reply carries null, as for any line that could not be read.
  const std::string got =
      through_stdio("{\"id\":1,\"method\":\"ping\",\"params\":" + std::string(40000, '[') +
                        std::string(40000, ']') + "}\n{\"id\":2,\"method\":\"ping\"}\n",
                    &r);
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(got.starts_with(
      R"({"id":null,"error":{"code":-32700,"message":"parse error: nesting too deep at line 1,)"))
      << got;
  EXPECT_TRUE(got.ends_with("}}\n{\"id\":2,\"result\":\"pong\"}\n")) << got;
}

TEST(Stdio, LinesLongerThanTheReadBuffer) {
  const std::string big(20000, 'x');
  const std::string got = through_stdio("{\"id\":\"" + big + "\",\"method\":\"m\"}\n");
  // No method "m" exists, so the reply is an error, but it still echoes the id, which must come
  // back whole. Parsing the output in one go also shows that there is exactly one reply, since a
  // second would make the parse throw.
  EXPECT_EQ(json::parse(got)["id"], big);
}

// A line that is not UTF-8 is a malformed line like any other: it is answered with the parse
// error, and the transport reads on. That includes the forms a lenient decoder would let by: an
// overlong encoding, an encoded surrogate, a sequence cut short.
TEST(Stdio, ALineThatIsNotUtf8IsAParseErrorAndTheNextLineIsAnswered) {
  // In order: a byte that never occurs in UTF-8, an overlong "/", the surrogate U+D800, a
  // four-byte sequence missing its last byte, and the same cut sequence inside an otherwise good
  // request.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf0\x9f\x98",
                                "{\"id\":1,\"method\":\"\xf0\x9f\x98\"}"}) {
    Result<void> r;
    const std::string got = through_stdio(bad + "\n{\"id\":2,\"method\":\"ping\"}\n", &r);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // One reply per input line: a newline let through from a message, or a second reply to the bad
    // line, would change the count.
    ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
    EXPECT_TRUE(got.starts_with(R"({"id":null,"error":{"code":-32700,"message":"parse error: )"))
        << got;
    EXPECT_TRUE(got.ends_with("}}\n{\"id\":2,\"result\":\"pong\"}\n")) << got;
    // The reply itself is UTF-8, whatever the line held.
    EXPECT_TRUE(util::is_valid_utf8(got)) << got;
  }
}

TEST(Stdio, AClosedOutputEndsTheLoopWithAnIoError) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program has it
  // The output's only read end is closed before the transport starts, so its first reply fails
  // with EPIPE. With SIGPIPE ignored that arrives as an error from write; otherwise the signal
  // would end the test process.
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  ::close(out[0]);
  const std::string line = "{\"id\":1,\"method\":\"m\"}\n";
  // The line is short enough to fit in the pipe, so it can be written before anyone reads and no
  // thread is needed.
  ASSERT_EQ(::write(in[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(in[1]);
  auto r = stdio::run(in[0], out[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  ::close(in[0]);
  ::close(out[1]);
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

TEST(Token, SixtyFourHexDigitsAndNeverTheSameTwice) {
  const std::string a = token::generate().value(), b = token::generate().value();
  EXPECT_EQ(a.size(), 64u);
  // Lower-case digits only. At 4 bits each, 64 digits carry 256 bits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(Token, OnlyTheBearerOfTheWholeTokenMatches) {
  // The scheme is matched without regard to case and spaces around the token are tolerated, but
  // the token itself must match in full: one character short, one too many or one different is
  // refused.
  const std::string t(64, 'a');
  struct Case {
    std::string header;
    bool ok;
  } cases[] = {
      {"Bearer " + t, true},
      {"bearer " + t, true},
      {"BEARER  " + t + " ", true},
      {"Bearer " + t.substr(1), false},
      {"Bearer " + t + "a", false},
      {"Bearer " + std::string(63, 'a') + "b", false},
      {"Basic " + t, false},
      {t, false},
      {"Bearer", false},
      {"Bearer ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(token::matches(c.header, t), c.ok) << c.header;
  // An empty token matches nothing, not even an empty bearer. Otherwise a server whose token was
  // never set would accept this header.
  EXPECT_FALSE(token::matches("Bearer ", ""));
}

TEST(Token, StoredForTheOwnerAloneAndReplacedWhole) {
  testkit::TempDir home{"token-home"};
  const fs::path file = home.path() / ".vesk" / "serve" / "token-8791";
  // The directory is made beforehand and opened up to 0755, so the 0700 checked below shows that
  // store tightens one that already exists.
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0755);
  const mode_t old_mask = ::umask(0);  // a umask that would leave the file open to everyone
  ASSERT_TRUE(token::store(file, "first"));
  // The second store meets an existing file and has to replace its content, not add to it.
  ASSERT_TRUE(token::store(file, "second"));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The token is stored with a line end, which whoever reads the file back has to strip.
  EXPECT_EQ(testkit::read_file(file), "second\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  {
    // The path is worked out from HOME at each call and carries the port in its name. The scope
    // ends before HOME is removed below, so the two overrides do not overlap.
    testkit::ScopedEnv at_home{"HOME", home.path().c_str()};
    EXPECT_EQ(token::file(8791), file);
    EXPECT_EQ(token::file(0).value().filename(), "token-0");
  }
  testkit::ScopedEnv no_home{"HOME", nullptr};
  // Without HOME there is no fallback directory, only an error.
  EXPECT_FALSE(token::file(8791).has_value());
}

// Gives each test its own serve root, plus a second directory that the files API must not reach.
// The member order matters: env_ takes its value from dir_, so dir_ has to be constructed first.
// Destruction runs the other way, so the variable is restored before the directory goes.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resolved once, so that paths built from it hold no links even if the temporary directory is
    // itself reached through one.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "sub");
    std::ofstream(root_ / "a.txt") << "alpha";
    std::ofstream(outside_.path() / "secret.txt") << "secret";
  }
  testkit::TempDir dir_{"serve-root"};
  testkit::TempDir outside_{"serve-outside"};
  fs::path root_;
  testkit::ScopedEnv env_{"VESK_SERVE_ROOT", dir_.path().c_str()};
};

TEST_F(Files, ReadRefusesWhatIsNotARegularFileAtOnce) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  auto fifo = files::read_text("pipe");  // no writer: a blocking open would never return
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "not a regular file");
  auto dir = files::read_text("sub");
  ASSERT_FALSE(dir);
  // 21 is EISDIR on Linux; the text is part of what clients see.
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
  {
    // Seeking to the limit and writing one byte makes a file of kReadLimit + 1 bytes, one over,
    // without writing the rest. The inner scope closes the stream, so the byte is on disk before
    // the read.
    std::ofstream big(root_ / "big.bin");
    big.seekp(static_cast<std::streamoff>(files::kReadLimit));
    big.put('x');
  }
  auto large = files::read_text("big.bin");
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().starts_with("file too large")) << large.error();
  EXPECT_EQ(files::read_text("a.txt").value(), "alpha");
}

TEST_F(Files, WritesNeverGoThroughAPlantedTemporaryName) {
  const fs::path victim = outside_.path() / "victim.txt";
  std::ofstream(victim) << "untouched";
  // The link has a name that could be guessed for a temporary file: target, process id, ".tmp". A
  // write that opened that name and followed the link would overwrite the victim outside the root.
  fs::create_symlink(victim, root_ / ("new.txt." + std::to_string(::getpid()) + ".tmp"));
  ASSERT_TRUE(files::write_text("new.txt", "fresh", false));
  EXPECT_EQ(files::read_text("new.txt").value(), "fresh");
  // The last argument allows replacing. Without it an existing name is refused and its content
  // stays.
  EXPECT_EQ(files::write_text("new.txt", "again", false).error(), "File exists");
  ASSERT_TRUE(files::write_text("new.txt", "again", true));
  EXPECT_EQ(files::read_text("new.txt").value(), "again");
  std::ifstream in(victim);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "untouched");
}

TEST_F(Files, ConcurrentWritesOfOneTargetLeaveOneWholeContent) {
  // At 65536 bytes of a single letter each, a mixture or a cut-off write cannot equal either
  // string.
  const std::string a(1 << 16, 'a'), b(1 << 16, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(files::write_text("w.txt", a, true));
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(files::write_text("w.txt", b, true));
  });
  t1.join();
  t2.join();
  const std::string got = files::read_text("w.txt").value();
  // Which thread finishes last is left open; only a whole content is required.
  EXPECT_TRUE(got == a || got == b);
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

// The existence check comes before the write: both writers may pass it, and the kernel picks
// the one that creates the name. The other hears "File exists", and nothing of it is left.
TEST_F(Files, CreateOnlyWritesOfOneNewNameHaveOneWinner) {
  // Whether the two writers really collide depends on timing, hence many rounds, each with a name
  // that does not exist yet.
  for (int round = 0; round < 200; ++round) {
    const std::string name = "new-" + std::to_string(round) + ".txt";
    std::atomic<int> ready{0};
    // Each writer fills its own slot and the slots are read only after both joins, so no lock is
    // needed.
    std::expected<void, std::string> got[2];
    const auto writer = [&](int k) {
      // Each thread counts itself in and spins until the other has arrived, so the two writes
      // start as close together as possible.
      ++ready;
      while (ready.load() < 2) {
      }
      got[k] = files::write_text(name, "writer " + std::to_string(k), false);
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    // Different outcomes mean exactly one success: two winners or two losers both fail here.
    ASSERT_NE(got[0].has_value(), got[1].has_value()) << "round " << round;
    const int winner = got[0] ? 0 : 1;
    EXPECT_EQ(got[1 - winner].error(), "File exists");
    EXPECT_EQ(files::read_text(name).value(), "writer " + std::to_string(winner));
  }
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(Files, ListsKeepLinksApartFromDirectories) {
  // The link leads to a directory inside the root and is still listed with is_dir false: entries
  // are described as they are, not as what they point to.
  fs::create_directory_symlink(root_ / "sub", root_ / "link-to-sub");
  auto entries = files::list_dir("", false);
  ASSERT_TRUE(entries) << entries.error();
  std::map<std::string, bool> kinds;
  // Collected in a map so that the comparison does not depend on the order of the listing.
  for (const auto& e : *entries) kinds[e.name] = e.is_dir;
  EXPECT_EQ(kinds,
            (std::map<std::string, bool>{{"a.txt", false}, {"link-to-sub", false}, {"sub", true}}));
  // A link inside the root that leads out of it is refused when it is opened as the directory to
  // list, and so is an absolute path to a file outside.
  fs::create_directory_symlink(outside_.path(), root_ / "out");
  EXPECT_EQ(files::list_dir("out", false).error(), "Path escapes workdir");
  EXPECT_EQ(files::read_text((outside_.path() / "secret.txt").string()).error(),
            "Path escapes workdir");
}

// A directory in the middle of the path swapped for a link to outside, over and over, while
// reads, lists and writes go through it: none may reach the outside directory. Both ways of
// opening are raced, the kernel's confined resolution and the walk used where it is missing.
class FilesRace : public Files, public ::testing::WithParamInterface<bool> {
 protected:
  // The switch is process-wide and outlives the test object, so it is put back for whatever runs
  // next.
  void TearDown() override { files::detail::use_component_walk(false); }
};

TEST_P(FilesRace, ASwappedDirectoryNeverLeadsOutside) {
  files::detail::use_component_walk(GetParam());
  const fs::path outside = fs::canonical(outside_.path());
  // The outside tree has the same names, f.txt and sub. A path that slipped through would then
  // succeed and be counted, not fail unnoticed on a missing file.
  fs::create_directories(root_ / "d" / "sub");
  fs::create_directories(outside / "sub");
  std::ofstream(root_ / "d" / "f.txt") << "inside";
  std::ofstream(root_ / "d" / "marker-inside") << "";
  std::ofstream(outside / "f.txt") << "OUTSIDE";
  std::ofstream(outside / "marker-outside") << "";
  fs::create_directory_symlink(outside, root_ / "alt");
  const std::string d = (root_ / "d").string(), alt = (root_ / "alt").string();

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE swaps the two names in one atomic step, so "d" exists at every moment and
      // is either the real directory or the link. Only swaps that succeeded are counted.
      if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  std::atomic<int> inside_reads{0}, outside_reads{0}, outside_lists{0}, writes{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  // The kinds are 0 for reads, 1 for lists and 2 for writes. Calls that fail are expected while
  // "d" is the link, and are simply not counted.
  const auto hammer = [&](int kind) {
    while (std::chrono::steady_clock::now() < until) {
      if (kind == 0) {
        auto r = files::read_text("d/f.txt");
        if (r && *r == "inside") ++inside_reads;
        // Any other content counts as a leak, not just the text of the outside file.
        if (r && *r != "inside") ++outside_reads;
      } else if (kind == 1) {
        auto r = files::list_dir("d", true);
        if (r)
          for (const auto& e : *r) outside_lists += e.name == "marker-outside";
      } else {
        // The swapped directory last in the parent's path, and in its middle.
        if (files::write_text("d/w.txt", "x", true)) ++writes;
        if (files::write_text("d/sub/w.txt", "x", true)) ++writes;
      }
    }
  };
  std::thread reader(hammer, 0), lister(hammer, 1), writer(hammer, 2);
  reader.join();
  lister.join();
  writer.join();
  // The swapper is stopped only after the others are done, so the swapping covers their whole run.
  stop = true;
  swapper.join();
  // Guards against an empty pass: if the exchange did not work on this file system, the zeros
  // below would prove nothing.
  EXPECT_GT(swaps.load(), 100);
  EXPECT_GT(inside_reads.load(), 0);  // the race was run through, not refused throughout
  EXPECT_GT(writes.load(), 0);
  EXPECT_EQ(outside_reads.load(), 0);
  EXPECT_EQ(outside_lists.load(), 0);
  // The prefix also catches leftovers whose names begin with the target's, such as w.txt with a
  // suffix. Both outside directories are looked at, one for each of the two write paths.
  for (const fs::path& dir : {outside, outside / "sub"})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with("w.txt")) << e.path();
}

// Bool() yields false and then true, so each race test runs once per way of opening, under a
// readable name.
INSTANTIATE_TEST_SUITE_P(BothOpens, FilesRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace vesk::serve

namespace vesk::serve {
namespace {

// Only a header that says beyond doubt where its body ends is let through; everything the
// server library would read leniently (and so end the body elsewhere) is named.
TEST(Framing, OnlyAnUnambiguousBodyLengthPasses) {
  // Wraps the lines under test in a complete request head. The last line feed pair ends the
  // header, so each case must bring its own line ends.
  const auto head = [](std::string lines) {
    return "POST /rpc HTTP/1.1\r\nHost: h\r\n" + lines + "\r\n";
  };
  // No fault means the header passes. Repeated lengths are compared as numbers, so 24 and 024
  // agree while 24 and 3 do not. A repeated Transfer-Encoding is refused even when both say
  // chunked.
  struct Case {
    std::string lines;
    std::optional<std::string> fault;
  } cases[] = {
      {"", std::nullopt},
      {"Content-Length: 24\r\n", std::nullopt},
      {"content-length:24\r\n", std::nullopt},
      {"Content-Length: 24\r\nContent-Length: 024\r\n", std::nullopt},
      {"Transfer-Encoding: chunked\r\n", std::nullopt},
      {"Transfer-Encoding: Chunked \r\n", std::nullopt},
      {"Content-Length: 24\r\nContent-Length: 3\r\n", "Content-Length given twice, as 24 and 3"},
      {"Content-Length: +25\r\n", "Content-Length is not a number of bytes: +25"},
      {"Content-Length: 25abc\r\n", "Content-Length is not a number of bytes: 25abc"},
      {"Content-Length: -5\r\n", "Content-Length is not a number of bytes: -5"},
      {"Content-Length: 5, 5\r\n", "Content-Length is not a number of bytes: 5, 5"},
      {"Content-Length:\r\n", "Content-Length is not a number of bytes: "},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "a request may not carry both Content-Length and Transfer-Encoding"},
      {"Transfer-Encoding: gzip, chunked\r\n",
       "Transfer-Encoding other than chunked: gzip, chunked"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "Transfer-Encoding other than chunked: chunked"},
      {"Content-Length : 5\r\n", "a header name is empty or holds white space: Content-Length : 5"},
      {": 5\r\n", "a header name is empty or holds white space: : 5"},
      {"Bad Header\r\nContent-Length: 5\r\n", "a header line has no colon: Bad Header"},
      {"X-A: 1\r\n Content-Length: 5\r\n",
       "a header line begins with white space:  Content-Length: 5"},
      // Bytes that are not UTF-8 are quoted as text.
      {"X\xff\r\n", "a header line has no colon: X\xef\xbf\xbd"},
  };
  for (const Case& c : cases) EXPECT_EQ(framing::fault(head(c.lines)), c.fault) << c.lines;
  // Lines that end in a bare line feed are read the same way; nothing after the blank line is
  // part of the header.
  EXPECT_EQ(framing::fault("GET / HTTP/1.1\nContent-Length: x\n\n"),
            "Content-Length is not a number of bytes: x");
  // The faulty length stands after the blank line, so it belongs to the body and is not examined.
  EXPECT_EQ(framing::fault("GET / HTTP/1.1\r\n\r\nContent-Length: x\r\n"), std::nullopt);
}

// The kernel reads a path up to its first NUL: a client path holding one is refused, never
// shortened to the file before it.
TEST_F(Files, APathHoldingANulIsRefused) {
  using namespace std::string_literals;
  // Generic because the three calls return different value types; it brings each result down to a
  // string that can be compared.
  const auto refusal = [](const auto& r) { return r ? std::string("accepted") : r.error(); };
  // The s suffix keeps the whole literal. A plain one would be cut at the NUL when converted, and
  // the call would receive just "a.txt".
  EXPECT_EQ(refusal(files::read_text("a.txt\0.png"s)), "path holds a NUL character");
  EXPECT_EQ(refusal(files::list_dir("sub\0x"s, false)), "path holds a NUL character");
  EXPECT_EQ(refusal(files::write_text("a.txt\0"s, "x", true)), "path holds a NUL character");
  // The refused write must not have touched the file that the shortened path names.
  EXPECT_EQ(testkit::read_file(root_ / "a.txt"), "alpha");
  // The same path without the NUL is accepted, so the refusals above are due to that character
  // alone.
  EXPECT_EQ(refusal(files::read_text("a.txt")), "accepted");
}

}  // namespace
}  // namespace vesk::serve
