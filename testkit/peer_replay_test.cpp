// Tests of the scripted peer itself, through cpp-httplib's own client.
#include "testkit/scripted_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The queued 503 has to be used up first; the second request then gets the standing reply given to
// the constructor.
TEST(ScriptedPeer, RecordsRequestsAndAnswersInQueueOrder) {
  ScriptedPeer peer(Reply::whole(200, "standing", "text/plain"));
  peer.push_reply(Reply::whole(503, "{\"error\":1}"));
  httplib::Client c("127.0.0.1", peer.port());
  auto first = c.Post("/v1/x?k=v", {{"X-Api-Key", "abc"}}, "{\"q\":1}", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->body, "{\"error\":1}");
  auto second = c.Get("/health");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "standing");

  ASSERT_TRUE(peer.wait_for_requests(2, milliseconds(1000)));
  auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/x");
  EXPECT_EQ(reqs[0].query, "k=v");
  // The client sent this header as X-Api-Key, so the lookup has to ignore case.
  EXPECT_EQ(reqs[0].header("x-api-key"), "abc");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, "{\"q\":1}");
  // The client never sent this one, so the record must not show it.
  EXPECT_FALSE(reqs[0].has_header("REMOTE_ADDR"));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].path, "/health");
}

TEST(ScriptedPeer, ReplaysTheWholeBodyWhateverTheCuts) {
  // The body is 20 bytes, with a three-byte character at offsets 6 to 8. Taken as offsets, the
  // cuts 7 and 8 split that character, the second 8 makes an empty piece and 100 lies past the
  // end.
  const std::string body = "data: \xE4\xB8\x96\n\ndata: b\n\n";
  for (bool chunked : {true, false}) {
    Reply r = Reply::sse(body, {1, 7, 8, 8, 100});
    r.chunked = chunked;
    ScriptedPeer peer(r);
    httplib::Client c("127.0.0.1", peer.port());
    auto res = c.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, body) << "chunked=" << chunked;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/event-stream");
  }
}

TEST(ScriptedPeer, StopsPromptlyWhileAnAnswerStalls) {
  Reply r = Reply::sse("data: a\n\n");
  r.stall_at = 0;
  auto peer = std::make_unique<ScriptedPeer>(r);
  // The port is copied because this thread goes on after the peer is gone. The five-second read
  // timeout bounds the join at the end of the test and is well above the one-second limit, so a
  // client giving up cannot pass for a prompt stop.
  std::jthread client([port = peer->port()] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    (void)c.Get("/");
  });
  // Without this wait the peer could be destroyed before any answer had begun to stall.
  ASSERT_TRUE(peer->wait_for_requests(1, milliseconds(2000)));
  auto start = Clock::now();
  peer.reset();
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
}

TEST(ClosedPort, RefusesConnections) {
  int port = closed_port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A timeout would also fail the connect, so the error itself is checked, and before close can
  // change errno.
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
}

}  // namespace
}  // namespace testkit
