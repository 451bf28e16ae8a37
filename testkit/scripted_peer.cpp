// The scripted loopback peer, on cpp-httplib with a fixed-size worker pool.
#include "testkit/scripted_peer.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testkit {
namespace {

// The size check comes first because std::equal here takes no end for b. The casts matter too:
// std::tolower is undefined for negative char values other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// httplib files the peer's own addresses among the request headers.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// The body as the pieces that go out, up to where the reply stalls or cuts.
std::vector<std::string> pieces_of(const Reply& r) {
  // The earliest of body end, stall and cut wins. With a 10-byte body, cuts {7, 3, 3, 12} and
  // stall_at 8, the ends become 3, 7, 8 and the pieces cover bytes 0-3, 3-7 and 7-8.
  std::size_t limit = r.body.size();
  if (r.stall_at) limit = std::min(limit, *r.stall_at);
  if (r.cut_at) limit = std::min(limit, *r.cut_at);
  std::vector<std::size_t> ends;
  for (std::size_t c : r.cuts) {
    if (c > 0 && c < limit) ends.push_back(c);
  }
  std::sort(ends.begin(), ends.end());
  ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  ends.push_back(limit);
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t e : ends) {
    // A limit of 0 yields no piece at all, which is how a reply can send its headers and then
    // nothing.
    if (e > at) out.push_back(r.body.substr(at, e - at));
    at = e;
  }
  return out;
}

}  // namespace

// Everything the server's threads and the test share. The mutex guards the fields declared after
// it; port is set before the server thread starts and needs no lock. All waiters share one
// condition variable, each with its own predicate, so changes are announced with notify_all.
struct ScriptedPeer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Reply standing;
  ScriptedPeer::Responder responder;
  std::deque<Reply> queue;
  std::vector<RecordedRequest> requests;
  // These three flags are only ever set, not cleared, so a release also covers answers that begin
  // waiting later.
  bool released = false;
  bool held_released = false;
  bool stopping = false;

  // Records the request and picks its reply under one lock, so queued replies are handed out in
  // the order the requests were recorded. The request is recorded before a reply is chosen, so
  // wait_for_requests can return while the answer is still stalled or held.
  Reply take_reply(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      if (!is_pseudo_header(k)) rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    std::lock_guard lock(mu);
    requests.push_back(rec);
    cv.notify_all();
    // The responder runs with mu held, so it must not call a ScriptedPeer method that locks, such
    // as requests() or push_reply(): the mutex is not recursive. A reply it chooses leaves the
    // queue untouched.
    if (responder) {
      if (auto chosen = responder(rec)) return std::move(*chosen);
    }
    if (queue.empty()) return standing;
    Reply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }

  // False when the peer is being stopped.
  bool pause(std::chrono::milliseconds d) {
    // wait_for returns the predicate's value, so a full delay gives false, negated to true: carry
    // on. Stopping the peer cuts the delay short.
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  // False when the peer is being stopped.
  bool wait_held() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || held_released; });
    return !stopping;
  }

  void stall() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || released; });
  }

  // Turns the chosen reply into an httplib response. Plain replies are handed over whole; the
  // others get a content provider, which httplib calls after this method has returned.
  void answer(const httplib::Request& req, httplib::Response& res, std::shared_ptr<State> self) {
    Reply r = take_reply(req);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    // A reply with a Content-Length and no cuts would be a single piece, so its delay has nothing
    // to separate.
    const bool ends_early = r.stall_at || r.cut_at || r.held;
    if (!r.chunked && !ends_early && r.cuts.empty()) {
      res.set_content(r.body, r.content_type);
      return;
    }
    // The provider outlives the local r, so it shares ownership of the pieces; copies of the
    // lambda then share one list too.
    auto pieces = std::make_shared<std::vector<std::string>>(pieces_of(r));
    // When both are set the smaller offset decides, and a tie stalls: stall_at 5 with cut_at 3
    // cuts, while 5 and 5 stalls.
    const bool stall = r.stall_at && (!r.cut_at || *r.stall_at <= *r.cut_at);
    const bool cut = r.cut_at && !stall;
    auto delay = r.delay;
    const bool held = r.held;
    // Writes everything in one call; httplib counts the bytes itself.
    auto send = [self, pieces, delay, stall, cut, held](httplib::DataSink& sink) {
      if (held && !self->wait_held()) return false;
      for (std::size_t i = 0; i < pieces->size(); ++i) {
        if (i > 0 && delay.count() > 0 && !self->pause(delay)) return false;
        const auto& p = (*pieces)[i];
        if (!sink.write(p.data(), p.size())) return false;
      }
      if (stall) {
        self->stall();
        return false;
      }
      if (cut) return false;
      return true;
    };
    if (r.chunked) {
      res.set_chunked_content_provider(r.content_type,
                                       [send](std::size_t, httplib::DataSink& sink) {
                                         // done() writes the final chunk. Skipping it after a
                                         // failed send leaves the client with a body that visibly
                                         // never ended.
                                         if (!send(sink)) return false;
                                         sink.done();
                                         return true;
                                       });
    } else {
      // The announced length is that of the full body even when pieces_of stopped earlier, so a
      // client can tell that bytes are missing.
      res.set_content_provider(
          r.body.size(), r.content_type,
          [send](std::size_t, std::size_t, httplib::DataSink& sink) { return send(sink); });
    }
  }
};

Reply Reply::sse(std::string body, std::vector<std::size_t> cuts) {
  Reply r;
  r.body = std::move(body);
  r.cuts = std::move(cuts);
  return r;
}

Reply Reply::ndjson(std::string body, std::vector<std::size_t> cuts) {
  Reply r = sse(std::move(body), std::move(cuts));
  r.content_type = "application/x-ndjson";
  return r;
}

Reply Reply::whole(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.chunked = false;
  return r;
}

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& kv) { return iequals(kv.first, name); });
}

ScriptedPeer::ScriptedPeer(Reply standing, std::size_t threads)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.standing = std::move(standing);
  // httplib takes ownership of the pool. A stalled or held answer occupies its worker until
  // released, so with 4 threads four such answers leave none for a fifth request; tests with more
  // at once need a larger count.
  s.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Small pieces must leave at once, not wait for an acknowledgement.
  s.server.set_tcp_nodelay(true);
  // Bounds how long a kept-alive connection can hold up the peer's shutdown.
  s.server.set_keep_alive_timeout(1);
  // The server stores the handler and State owns the server, so a strong pointer here would form a
  // cycle and State would never be freed.
  std::weak_ptr<State> weak = state_;
  auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto self = weak.lock()) self->answer(req, res, self);
  };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);
  s.server.Put(".*", handler);
  s.server.Patch(".*", handler);
  s.server.Delete(".*", handler);
  s.server.Options(".*", handler);
  // Binding happens before the thread starts, so the port is known and a failure can be thrown
  // from the constructor.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("scripted peer: cannot bind a loopback port");
  // The plain reference is enough, since both the destructor and the give-up path below join the
  // thread before State can go away.
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!s.server.is_running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      s.server.stop();
      // Throwing with a joinable thread would end the process through std::terminate when the
      // member is destroyed.
      s.thread.join();
      throw std::runtime_error("scripted peer: the server did not start");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// The order matters. Setting stopping and notifying first wakes the delayed, stalled and held
// answers; otherwise their workers would stay blocked and the join would wait for them forever.
// Setting the flag under the lock keeps a waiter from missing it between its check and its sleep.
ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
}

int ScriptedPeer::port() const { return state_->port; }

std::string ScriptedPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void ScriptedPeer::set_reply(Reply standing) {
  std::lock_guard lock(state_->mu);
  state_->standing = std::move(standing);
}

void ScriptedPeer::set_responder(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

void ScriptedPeer::push_reply(Reply once) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(once));
}

// Returns a copy, so the caller can inspect it while further requests arrive.
std::vector<RecordedRequest> ScriptedPeer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

bool ScriptedPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= n; });
}

void ScriptedPeer::release_stalls() {
  {
    std::lock_guard lock(state_->mu);
    state_->released = true;
  }
  state_->cv.notify_all();
}

void ScriptedPeer::release_held() {
  {
    std::lock_guard lock(state_->mu);
    state_->held_released = true;
  }
  state_->cv.notify_all();
}

// Port 0 lets the kernel choose a free port, and getsockname reads back which one. After the close
// nothing reserves it, so another process may take it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("closed_port: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("closed_port: bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A constructor that throws gets no destructor call, so the failure path closes the listener
// itself.
UnansweredPort::UnansweredPort() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("UnansweredPort: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("UnansweredPort: bind failed");
  }
  port_ = ntohs(addr.sin_port);
  // A backlog of 0 still queues a connection or two; these fill the queue.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because once the queue is full a blocking connect would hang here. The connect
    // results are ignored for the same reason: some attempts are meant to stay pending. The
    // sockets stay open until the destructor.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
}

UnansweredPort::~UnansweredPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

}  // namespace testkit
