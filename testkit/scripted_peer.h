// A scripted HTTP peer on the loopback interface for tests: replays recorded bodies in chosen
// pieces, records what it was sent, and can answer an error, stall or drop the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One answer of the peer. The body goes out in pieces ending at `cuts` (ascending byte offsets),
// with `delay` before every piece after the first.
struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  HeaderList headers;
  std::string body;
  std::vector<std::size_t> cuts;
  std::chrono::milliseconds delay{0};
  // Chunked transfer encoding, as streaming servers send; otherwise a Content-Length of the whole
  // body is announced (so a cut leaves the body visibly short).
  bool chunked = true;
  // After this many body bytes, send nothing more and keep the connection open until the peer
  // is stopped or release_stalls() is called (0: headers, then silence).
  std::optional<std::size_t> stall_at;
  // After this many body bytes, drop the connection without ending the body.
  std::optional<std::size_t> cut_at;
  // Sends nothing of the body until release_held() is called (or the peer is stopped), so a test
  // can hold a round back until something outside the program is ready.
  bool held = false;

  static Reply sse(std::string body, std::vector<std::size_t> cuts = {});
  static Reply ndjson(std::string body, std::vector<std::size_t> cuts = {});
  // A whole body at once, e.g. an error answer.
  static Reply whole(int status, std::string body, std::string content_type = "application/json");
};

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // the raw text after "?", if any
  HeaderList headers;  // ordered by name without regard to case
  std::string body;
  // The first header called `name` (compared without regard to case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// Listens on 127.0.0.1 at a free port from construction to destruction, answering every method
// and path with the next queued reply, or else the standing one.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(Reply standing = {}, std::size_t threads = 4);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

  void set_reply(Reply standing);
  // Asked first for every request: a reply chosen by the request's content (concurrent clients
  // each get theirs), or none to fall back to the queue and the standing reply.
  using Responder = std::function<std::optional<Reply>(const RecordedRequest&)>;
  void set_responder(Responder responder);
  // Answers the next request (in arrival order) before the standing reply applies again.
  void push_reply(Reply once);

  std::vector<RecordedRequest> requests() const;
  // Waits until at least `n` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Ends every stall now and later: stalled answers drop their connections.
  void release_stalls();
  // Lets held answers go, now and later.
  void release_held();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A loopback port that nothing listens on (bound once, then closed), for refused connects.
int closed_port();

// A loopback port whose listener never accepts and whose accept queue is full, so the kernel
// drops further connection attempts: a connect there neither succeeds nor is refused.
class UnansweredPort {
 public:
  UnansweredPort();
  ~UnansweredPort();
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace testkit
