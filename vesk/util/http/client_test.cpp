// Tests of the HTTP client against the scripted loopback peer: streaming, recording, errors,
// time-outs and cancellation.
#include "vesk/util/http/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testkit/scripted_peer.h"
#include "vesk/util/http/sse.h"

namespace vesk::http {
namespace {

using std::chrono::milliseconds;
using testing::HasSubstr;
using testkit::Reply;
using testkit::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// Drives the client against a peer whose replies are scripted to be cut into pieces, delayed,
// stalled or broken off at chosen byte positions. A test scripts a reply, runs `stream` or
// `fetch`, then checks the result, the bytes delivered and, where it matters, the requests the
// peer recorded. `Log` records the order of callbacks for tests that care what arrived before a
// failure. Timing tests use a steady clock and leave generous upper bounds, so that a slow machine
// does not fail them.
Client make_client(ClientOptions o = {}) {
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c) << c.error().display();
  return *c;
}

Request get(const std::string& url) { return Request{"GET", url, {}, {}}; }

// Everything a stream delivered, in order.
struct Log {
  // Holds "head <status>" entries and one "body" entry for each run of body pieces.
  std::vector<std::string> events;
  std::string body;
  StreamCallbacks callbacks() {
    return {[this](const ResponseHead& h) {
              events.push_back("head " + std::to_string(h.status));
              return true;
            },
            [this](std::string_view b) {
              // Pieces in a row collapse into one entry, so expectations don't depend on how the
              // network split the body.
              if (events.empty() || events.back() != "body") events.push_back("body");
              body.append(b);
              return true;
            }};
  }
};

// Two frames that mix CRLF and LF line ends, multi-byte UTF-8 characters, a comment line, and data
// lines with and without a space after the colon.
const std::string kSse =
    "event: delta\r\n"
    "data: {\"t\":\"\xF0\x9F\x91\x8B \xE4\xB8\x96\"}\r\n"
    "\r\n"
    ": comment\n"
    "data:\xE7\x95\x8C\n"
    "data: end\n"
    "\n";

TEST(HttpClient, SseSplitAtEveryByteArrivesWhole) {
  // A cut at every position from 1 to size - 1 makes each byte its own piece, so some cuts fall
  // inside a CRLF pair and inside a multi-byte character.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 1; i < kSse.size(); ++i) cuts.push_back(i);
  ScriptedPeer peer(Reply::sse(kSse, cuts));
  Client client = make_client();

  std::optional<ResponseHead> head;
  SseReader reader;
  std::vector<SseFrame> frames;
  int body_calls_before_head = 0;
  StreamCallbacks cb{[&](const ResponseHead& h) {
                       head = h;
                       return true;
                     },
                     [&](std::string_view bytes) {
                       // Counted here and checked after the call, because a fatal gtest assertion
                       // cannot be used in a function that returns a value.
                       if (!head) ++body_calls_before_head;
                       reader.feed(bytes);
                       while (auto f = reader.next()) frames.push_back(*f);
                       return true;
                     }};
  auto end = client.stream(get(peer.url("/v1/stream")), cb);
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(*end, StreamEnd::Complete);
  // The blank line at the end already closed the second frame, so nothing may be left over.
  EXPECT_FALSE(reader.flush());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  EXPECT_EQ(body_calls_before_head, 0);
  // The second frame has no event name. Its two data lines are joined by a line feed, the one
  // space after the colon is dropped, and the comment line leaves no trace.
  const std::vector<SseFrame> want = {
      {"delta", "{\"t\":\"\xF0\x9F\x91\x8B \xE4\xB8\x96\"}", std::nullopt},
      {"", "\xE7\x95\x8C\nend", std::nullopt}};
  EXPECT_EQ(frames, want);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  ScriptedPeer peer(Reply::whole(201, "{\"ok\":true}"));
  ClientOptions o;
  o.default_headers = {{"Authorization", "Bearer sk-test"}};
  Client client = make_client(o);
  // Larger than the size at which libcurl would otherwise wait for "100 Continue".
  std::string body = "{\"pad\":\"" + std::string(4000, 'x') + "\"}";
  Request req{"POST", peer.url("/v1/chat?beta=1"), {{"anthropic-version", "1"}}, body};
  auto start = Clock::now();
  auto res = client.fetch(req);
  ASSERT_TRUE(res) << res.error().display();
  // By default libcurl waits up to a second for "100 Continue" before sending the body, so a
  // client that still waited would miss this bound.
  EXPECT_LT(Clock::now() - start, milliseconds(500));
  EXPECT_EQ(res->head.status, 201);
  EXPECT_EQ(res->body, "{\"ok\":true}");

  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat");
  EXPECT_EQ(reqs[0].query, "beta=1");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "1");
  // No label of our own making: a caller that sends JSON says so.
  EXPECT_FALSE(reqs[0].has_header("Content-Type"));
  // libcurl can add this header by itself for larger bodies, so its absence has to be checked and
  // not assumed.
  EXPECT_FALSE(reqs[0].has_header("Expect"));
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAnError) {
  ScriptedPeer peer;
  // The queued reply serves the first request and the standing reply serves the one after it, so
  // the same URL gives 429 and then 200.
  peer.push_reply(Reply::whole(429, "{\"error\":\"slow down\"}"));
  peer.set_reply(Reply::whole(200, "fine", "text/plain"));
  Client client = make_client();
  auto first = client.fetch(get(peer.url()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->head.status, 429);
  EXPECT_EQ(first->body, "{\"error\":\"slow down\"}");
  auto second = client.fetch(get(peer.url()));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->head.status, 200);
  EXPECT_EQ(second->body, "fine");
}

TEST(HttpClient, OneClientServesStreamsOnManyThreads) {
  ScriptedPeer peer(Reply::sse("data: a\n\ndata: b\n\n", {3, 9, 12}), 8);
  const Client client = make_client();
  // Sized before the threads start: each thread writes to its own element through a reference,
  // which a growing vector would invalidate.
  std::vector<std::string> bodies(8);
  {
    // The inner block ends the life of the jthreads, which joins them, so the bodies are read
    // after all writes are done.
    std::vector<std::jthread> threads;
    for (auto& body : bodies) {
      threads.emplace_back([&] {
        auto res = client.fetch(get(peer.url()));
        // A failure puts its error text in the body, so the comparison below fails and shows the
        // reason.
        body = res ? res->body : res.error().display();
      });
    }
  }
  for (const auto& b : bodies) EXPECT_EQ(b, "data: a\n\ndata: b\n\n");
  EXPECT_EQ(peer.requests().size(), bodies.size());
}

TEST(HttpClient, CancelClosesAStalledStreamAtOnce) {
  Reply stall = Reply::sse("data: first\n\ndata: never\n\n");
  // "data: first" and its two line feeds are 13 bytes, so the first event arrives whole and then
  // the peer falls silent with the connection open.
  stall.stall_at = 13;
  ScriptedPeer peer(stall);
  Client client = make_client();

  std::stop_source stop;
  // Atomic because the callback sets it on the thread that called `stream` while the test thread
  // polls it. `end` and `returned` need no such care: they are read after the join.
  std::atomic<bool> got_first{false};
  std::optional<Result<StreamEnd>> end;
  Clock::time_point returned;
  std::jthread t([&] {
    StreamCallbacks cb{nullptr, [&](std::string_view) {
                         got_first = true;
                         return true;
                       }};
    end = client.stream(get(peer.url()), cb, stop.get_token());
    returned = Clock::now();
  });
  // The wait is bounded, so a first piece that never comes fails the test instead of leaving this
  // loop spinning.
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!got_first && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(got_first);
  std::this_thread::sleep_for(milliseconds(50));  // let the client settle into its wait
  auto asked = Clock::now();
  stop.request_stop();
  t.join();
  ASSERT_TRUE(end && *end) << end->error().display();
  EXPECT_EQ(**end, StreamEnd::Cancelled);
  // Measured from the stop request to the return of `stream`, with no idle time-out set: the peer
  // stays silent, so the cancellation is what ends the call.
  EXPECT_LT(returned - asked, milliseconds(100));
}

TEST(HttpClient, StopRequestedBeforehandSendsNothing) {
  ScriptedPeer peer;
  std::stop_source stop;
  stop.request_stop();
  // The token is already triggered when the call starts, and the peer must record no request at
  // all.
  auto end = make_client().stream(get(peer.url()), {}, stop.get_token());
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, StreamEnd::Cancelled);
  EXPECT_TRUE(peer.requests().empty());
  // `fetch` has no StreamEnd to hand back, so the same cancellation comes out as an error.
  auto res = make_client().fetch(get(peer.url()), stop.get_token());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().display(), "http: request cancelled");
}

TEST(HttpClient, ClosedPortFailsWithAClearError) {
  const int port = testkit::closed_port();
  Log log;
  auto end =
      make_client().stream(get("http://127.0.0.1:" + std::to_string(port) + "/"), log.callbacks());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), Error::Kind::Http);
  EXPECT_THAT(end.error().display(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(end.error().display(), HasSubstr(std::to_string(port)));
  // Leaves out the first letter so that both "Connect" and "connect" match.
  EXPECT_THAT(end.error().display(), HasSubstr("onnect"));
  // A failure to connect comes before any response, so neither callback may have run.
  EXPECT_TRUE(log.events.empty());
}

TEST(HttpClient, ConnectThatHangsFailsAfterItsTimeOut) {
  testkit::UnansweredPort full;
  ClientOptions o;
  // Far below the default of 30 seconds, so passing the bound below shows that this option was
  // applied.
  o.connect_timeout = milliseconds(200);
  auto start = Clock::now();
  auto end =
      make_client(o).stream(get("http://127.0.0.1:" + std::to_string(full.port()) + "/"), {});
  auto took = Clock::now() - start;
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().display(), "http: connecting to 127.0.0.1:" + std::to_string(full.port()) +
                                       " timed out after 200 ms");
  EXPECT_LT(took, milliseconds(1500));
}

TEST(HttpClient, IdleStreamFailsAfterItsTimeOut) {
  struct Case {
    const char* name;
    std::size_t stall_at;
    std::vector<std::string> events;
  };
  // With a stall at 0 the headers arrive but no body does; with a stall at 7 exactly "data: a"
  // gets through, without the line feeds that would end the event.
  const Case cases[] = {
      {"headers then silence", 0, {"head 200"}},
      {"silence mid-body", 7, {"head 200", "body"}},
  };
  for (const auto& c : cases) {
    Reply r = Reply::sse("data: a\n\ndata: b\n\n");
    r.stall_at = c.stall_at;
    ScriptedPeer peer(r);
    ClientOptions o;
    o.idle_timeout = milliseconds(150);
    Log log;
    auto start = Clock::now();
    auto end = make_client(o).stream(get(peer.url()), log.callbacks());
    auto took = Clock::now() - start;
    ASSERT_FALSE(end) << c.name;
    EXPECT_EQ(end.error().display(), "http: no data from 127.0.0.1:" + std::to_string(peer.port()) +
                                         " for 150 ms (idle time-out)")
        << c.name;
    // The lower bound catches a time-out that fires early, the upper one a time-out that fires
    // late.
    EXPECT_GE(took, milliseconds(150)) << c.name;
    EXPECT_LT(took, milliseconds(1500)) << c.name;
    EXPECT_EQ(log.events, c.events) << c.name;
    // Bytes that came before the silence are still delivered: the error doesn't take them back.
    EXPECT_EQ(log.body, std::string("data: a\n\ndata: b\n\n").substr(0, c.stall_at)) << c.name;
  }
}

TEST(HttpClient, SlowConsumerIsNotMistakenForAnIdlePeer) {
  // The peer is silent for 300 ms after the first piece, 250 ms of which the consumer spends
  // on that piece: only 50 ms of real silence, within the 150 ms allowed.
  Reply r = Reply::sse("data: a\n\ndata: b\n\n", {9});
  r.delay = milliseconds(300);
  ScriptedPeer peer(r);
  ClientOptions o;
  o.idle_timeout = milliseconds(150);
  int pieces = 0;
  StreamCallbacks cb{nullptr, [&](std::string_view) {
                       // The sleep alone is longer than the 150 ms limit, so a client that counted
                       // time spent in callbacks as silence would fail here.
                       if (++pieces == 1) std::this_thread::sleep_for(milliseconds(250));
                       return true;
                     }};
  auto end = make_client(o).stream(get(peer.url()), cb);
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(*end, StreamEnd::Complete);
  EXPECT_EQ(pieces, 2);
}

TEST(HttpClient, CallbackExceptionLeavesTheCall) {
  ScriptedPeer peer(Reply::sse("data: a\n\n"));
  // The return type is spelled out because a lambda that only throws would be deduced as void and
  // would not fit a callback returning bool.
  StreamCallbacks cb{nullptr, [](std::string_view) -> bool { throw std::runtime_error("boom"); }};
  EXPECT_THROW((void)make_client().stream(get(peer.url()), cb), std::runtime_error);
  // The client is still usable afterwards.
  auto res = make_client().fetch(get(peer.url()));
  ASSERT_TRUE(res) << res.error().display();
  EXPECT_EQ(res->body, "data: a\n\n");
}

TEST(HttpClient, TotalTimeOutBoundsASlowStream) {
  Reply r = Reply::sse("data: a\n\ndata: b\n\ndata: c\n\n", {9, 18});
  // The pieces leave at about 0, 150 and 300 ms, so the 200 ms limit falls between the second and
  // the third.
  r.delay = milliseconds(150);
  ScriptedPeer peer(r);
  ClientOptions o;
  o.total_timeout = milliseconds(200);
  // Longer than any gap between pieces, so the idle time-out cannot be what ends the call.
  o.idle_timeout = milliseconds(1000);
  Log log;
  auto end = make_client(o).stream(get(peer.url()), log.callbacks());
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().display(), "http: request to 127.0.0.1:" + std::to_string(peer.port()) +
                                       " timed out after 200 ms");
  // The first two events, 18 bytes, arrived in time; the third did not.
  EXPECT_EQ(log.body, "data: a\n\ndata: b\n\n");
}

TEST(HttpClient, BodyCutShortIsAnError) {
  // The end of a body is marked differently with and without chunked encoding, so both ways of
  // noticing a missing end are tried.
  for (bool chunked : {true, false}) {
    Reply r = Reply::sse("data: a\n\ndata: b\n\n");
    r.chunked = chunked;
    // Nine bytes of the first event plus three of the second: the caller has "dat" in hand when
    // the error comes.
    r.cut_at = 12;
    ScriptedPeer peer(r);
    Log log;
    auto end = make_client().stream(get(peer.url()), log.callbacks());
    ASSERT_FALSE(end) << "chunked=" << chunked;
    EXPECT_EQ(end.error().kind(), Error::Kind::Http);
    EXPECT_FALSE(end.error().message().empty());
    EXPECT_EQ(log.body, "data: a\n\ndat") << "chunked=" << chunked;
  }
}

TEST(HttpClient, CallbackCanStopTheStream) {
  Reply r = Reply::sse("data: a\n\ndata: b\n\n", {9});
  r.delay = milliseconds(20);
  // The two events are 18 bytes together, so the stall comes after the last of them and the reply
  // doesn't finish by itself; the callback's false has to end the call.
  r.stall_at = 18;
  ScriptedPeer peer(r);
  StreamCallbacks cb{nullptr, [](std::string_view) { return false; }};
  auto end = make_client().stream(get(peer.url()), cb);
  ASSERT_TRUE(end) << end.error().display();
  // Stopping is a normal outcome that carries a value, not an error.
  EXPECT_EQ(*end, StreamEnd::Stopped);

  // Refusing at the headers ends the exchange before any body is handled, so no body callback is
  // needed.
  StreamCallbacks on_head_stop{[](const ResponseHead&) { return false; }, nullptr};
  end = make_client().stream(get(peer.url()), on_head_stop);
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(*end, StreamEnd::Stopped);
}

TEST(HttpClient, HeaderThatCouldSmuggleLinesIsRefusedUnsent) {
  ScriptedPeer peer;
  Request req = get(peer.url());
  // Sent as it stands, the line break would end X-Key and turn the rest into a header of its own.
  // The expected message names the header but does not show its value.
  req.headers = {{"X-Key", "secret\r\nX-Injected: 1"}};
  auto end = make_client().stream(req, {});
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().display(), "http: invalid value for header `X-Key`");
  EXPECT_TRUE(peer.requests().empty());

  ClientOptions o;
  // A header name must be a token, which allows no space. Default headers are checked in `create`,
  // so the mistake shows before any request is made.
  o.default_headers = {{"Bad Name", "v"}};
  auto c = Client::create(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "http: invalid header name `Bad Name`");
}

}  // namespace
}  // namespace vesk::http
