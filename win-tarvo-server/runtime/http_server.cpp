// Connection handling of the HTTP listener: one epoll loop holds every connection that has no
// complete request yet, a fixed pool of workers runs complete requests through the library's
// request processing, and a served connection that stays open goes back to the loop.
#include "win-tarvo-server/runtime/http_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/runtime/http_framing.h"
#include "win-tarvo-server/runtime/request_gate.h"
#include "win-tarvo-server/runtime/server_run.h"

namespace quon {
namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
  explicit Conn(int f) : fd(f) {}
  int fd;
  std::string buf;  // received bytes; those from `pos` on are not yet read by the library
  size_t pos = 0;
  size_t scan = 0;    // where the search for the header's end resumes
  bool idle = false;  // kept alive, and no byte of its next request has come
  // Refused: the answer is out and the write side shut; what still arrives is dropped until
  // the client closes, so that closing does not reset the connection before it read the answer.
  bool draining = false;
  Clock::time_point deadline;
  Clock::time_point since;  // when it began to wait, or its last request began: shedding order
  size_t served = 0;
  size_t counted = 0;  // the bytes of `buf` in the loop's count of held bytes
  // The request that begins at `pos`: the length of its header once that has ended (0 before),
  // how its body is framed, and where in `buf` it ends once it is whole (0: not known).
  size_t head = 0;
  HeadFraming framing;
  ChunkedBody chunks;
  size_t end = 0;

  size_t pending() const { return buf.size() - pos; }
  void drop_read() {
    if (pos != 0) {
      buf.erase(0, pos);
      scan = scan > pos ? scan - pos : 0;
      pos = 0;
    }
    head = 0;
    framing = {};
    chunks = {};
    end = 0;
  }
  // The length of the header beginning at `pos` once its blank line has arrived, else 0.
  size_t header_end() {
    const size_t at = buf.find("\n\r\n", std::max(scan, pos));
    if (at != std::string::npos) {
      scan = pos;  // a pipelined request after this one is searched from its own start
      return at + 3 - pos;
    }
    scan = buf.size() >= 2 ? std::max(pos, buf.size() - 2) : pos;
    return 0;
  }
  std::string_view body() const { return std::string_view(buf).substr(pos + head); }
};

void close_socket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Set on the thread that serves a request: g_routed once the request reached routing (every
// earlier failure is the library's refusal of its head), g_refused when the gate refused it,
// g_status with the status of the answer written.
thread_local bool g_routed = false;
thread_local bool g_refused = false;
thread_local int g_status = 0;
// The connection of the request this thread serves.
thread_local int g_request_fd = -1;

// Waits up to `ms` for `events` (or an error or hang-up) on fd.
bool wait_for(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    const int n = ::poll(&p, 1, left);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// False once the connection has failed: the peer reset it, or it is gone and a write found
// out. A peer that only shut its sending side (its request is complete) still reads the answer.
bool peer_open(int fd) {
  pollfd p{fd, 0, 0};  // errors and hang-ups are reported whatever is asked
  return ::poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

// How long a refused connection's late bytes are read and dropped before it is closed anyway.
constexpr auto kDrainTime = std::chrono::seconds(2);

const char* reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Payload Too Large";
    default:
      return "Request Header Fields Too Large";
  }
}

// An answer the listener gives itself, before the library has seen the request; the connection
// ends after it.
std::string refusal(int status, const std::string& message) {
  const std::string body = gate_error_body({status, message});
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The library's view of one connection: bytes the epoll loop already received come first.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, int read_ms, int write_ms) : c_(c), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override {
    return c_.pending() > 0 || wait_for(c_.fd, POLLIN, read_ms_);
  }
  bool is_writable() const override {
    return wait_for(c_.fd, POLLOUT, write_ms_) && peer_open(c_.fd);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (c_.pending() == 0) {
      c_.buf.clear();
      c_.pos = c_.scan = 0;
      if (!wait_for(c_.fd, POLLIN, read_ms_)) return -1;
      char chunk[16384];
      ssize_t n;
      do {
        n = ::recv(c_.fd, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      c_.buf.assign(chunk, static_cast<size_t>(n));
    }
    const size_t n = std::min(size, c_.pending());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
  int read_ms_;
  int write_ms_;
};

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

std::function<bool()> client_gone_check(const httplib::Request& req) {
  const int fd = g_request_fd;
  if (fd < 0) return [] { return false; };
  const bool may_probe = req.version != "HTTP/1.0";
  return [fd, may_probe, probed = Clock::time_point{}]() mutable {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLERR | POLLHUP)) != 0) return true;
    if ((p.revents & POLLRDHUP) == 0) return false;
    if (!may_probe) return true;
    const Clock::time_point now = Clock::now();
    if (probed != Clock::time_point{} && now - probed < std::chrono::seconds(5)) return false;
    probed = now;
    static const char kInterim[] = "HTTP/1.1 100 Continue\r\n\r\n";
    const ssize_t n = ::send(fd, kInterim, sizeof kInterim - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    return n < 0 && (errno == EPIPE || errno == ECONNRESET);
  };
}

void mark_unframed_body_empty(httplib::Request& req) {
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
    req.set_header("Content-Length", "0");
  }
}

// The library creates this as its task queue when it starts listening and shuts it down when
// listening ends; its accept loop hands each new socket to process_and_close_socket, which
// passes it on here.
class HttpServer::Connections : public httplib::TaskQueue {
 public:
  Connections(HttpServer& server, const HttpLimits& limits)
      : server_(server),
        limits_(limits),
        keep_alive_(std::chrono::seconds(server.keep_alive_timeout_sec_)),
        keep_alive_max_(std::max<size_t>(1, server.keep_alive_max_count_)),
        body_max_(server.payload_max_length_),
        read_ms_(to_ms(server.read_timeout_sec_, server.read_timeout_usec_)),
        write_ms_(to_ms(server.write_timeout_sec_, server.write_timeout_usec_)),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    waiter_ = std::thread([this] { wait_loop(); });
    const size_t n = limits.worker_threads > 0 ? limits.worker_threads : kHttpWorkerThreads;
    for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work_loop(); });
  }
  ~Connections() override {
    shutdown();
    if (wake_ >= 0) ::close(wake_);
  }

  // Only the accept loop enqueues, and what it enqueues only adopts the socket: run at once.
  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    ready_cv_.notify_all();
    if (waiter_.joinable()) waiter_.join();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    for (auto& c : ready_) close_socket(c->fd);
    ready_.clear();
    server_.connections_.store(nullptr);
  }

  void adopt(int fd) {
    auto c = std::make_unique<Conn>(fd);
    c->since = Clock::now();
    c->deadline = c->since + limits_.header_timeout;
    to_waiter(std::move(c));
  }

 private:
  // What the bytes of a connection's current request allow.
  enum class Step { wait, serve, refuse };

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void to_waiter(std::unique_ptr<Conn> c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(c));
        c = nullptr;
      }
    }
    if (c) {
      close_socket(c->fd);
      return;
    }
    wake();
  }

  void to_worker(std::unique_ptr<Conn> c) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!stopping_) {
        ready_.push_back(std::move(c));
        c = nullptr;
      }
    }
    if (c) {
      close_socket(c->fd);
      return;
    }
    ready_cv_.notify_one();
  }

  enum class Received { data, nothing, shut, failed };

  // Reads what has arrived without waiting.
  static Received receive(Conn& c) {
    char chunk[16384];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      c.buf.append(chunk, static_cast<size_t>(n));
      return Received::data;
    }
    if (n == 0) return Received::shut;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Received::nothing
                                                                     : Received::failed;
  }

  // Where the request at `pos` stands. Once its header has ended, the body has its own deadline
  // from then on; a refused request leaves the answer in `reply`.
  Step assess(Conn& c, Clock::time_point now, std::string& reply) const {
    bool asked = false;
    if (c.head == 0) {
      size_t head = c.header_end();
      if (head == 0) {
        if (c.pending() <= limits_.max_header_bytes) return Step::wait;
        reply = refusal(431, "the request header is larger than " +
                                 std::to_string(limits_.max_header_bytes) + " bytes");
        return Step::refuse;
      }
      c.framing = read_head_framing(std::string_view(c.buf).substr(c.pos, head));
      if (!c.framing.refusal.empty()) {
        reply = refusal(400, c.framing.refusal);
        return Step::refuse;
      }
      // Refused by the gate before any of its body is read, however the client sends it.
      if (c.framing.body == HeadFraming::Body::length && c.framing.length > body_max_) {
        return Step::serve;
      }
      // The go-ahead comes from here, where the body is read; the library must not give it
      // again once the body is in.
      for (auto line = c.framing.expect_lines.rbegin(); line != c.framing.expect_lines.rend();
           ++line) {
        c.buf.erase(c.pos + line->first, line->second - line->first);
        head -= line->second - line->first;
      }
      c.head = head;
      c.deadline = now + limits_.body_timeout;
      asked = c.framing.expects_continue;
    }
    const std::string_view body = c.body();
    const size_t begin = c.pos + c.head;
    switch (c.framing.body) {
      case HeadFraming::Body::none:
        c.end = begin;
        return Step::serve;
      case HeadFraming::Body::length:
        if (body.size() < c.framing.length) break;
        c.end = begin + static_cast<size_t>(c.framing.length);
        return Step::serve;
      case HeadFraming::Body::chunked:
        switch (c.chunks.scan(body)) {
          case ChunkedBody::State::complete:
            c.end = begin + c.chunks.end();
            return Step::serve;
          case ChunkedBody::State::malformed:
            reply = refusal(400, c.chunks.error());
            return Step::refuse;
          case ChunkedBody::State::more:
            // The framing of chunks cannot take more than as many bytes as their data.
            if (c.chunks.data_bytes() > body_max_ || body.size() / 2 > body_max_) {
              reply = refusal(413, "request body is larger than the server accepts (" +
                                       std::to_string(body_max_) + " bytes)");
              return Step::refuse;
            }
            break;
        }
        break;
    }
    if (asked) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] const ssize_t n =
          ::send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return Step::wait;
  }

  // The answer is out: the write side is shut and the connection waits in the loop, its late
  // bytes dropped, until the client closes or the drain time ends.
  static void drain(Conn& c, Clock::time_point now) {
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.buf.clear();
    c.pos = c.scan = 0;
    c.deadline = now + kDrainTime;
  }

  static void refuse(Conn& c, const std::string& reply, Clock::time_point now) {
    [[maybe_unused]] const ssize_t n =
        ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    drain(c, now);
  }

  // False once a draining connection can be closed.
  static bool drop_late_bytes(Conn& c) {
    for (;;) {
      const Received got = receive(c);
      c.buf.clear();
      if (got == Received::nothing) return true;
      if (got != Received::data) return false;
    }
  }

  // Over the cap: idle connections go first, oldest first; then the oldest of the rest.
  void shed(int ep, std::unordered_map<int, std::unique_ptr<Conn>>& conns) {
    if (conns.size() <= limits_.max_waiting_connections) return;
    std::vector<Conn*> order;
    order.reserve(conns.size());
    for (auto& [fd, c] : conns) order.push_back(c.get());
    std::sort(order.begin(), order.end(), [](const Conn* a, const Conn* b) {
      if (a->idle != b->idle) return a->idle;
      return a->since < b->since;
    });
    const size_t excess = conns.size() - limits_.max_waiting_connections;
    for (size_t i = 0; i < excess; ++i) {
      const int fd = order[i]->fd;
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      held_ -= order[i]->counted;
      close_socket(fd);
      conns.erase(fd);
    }
  }

  // One thread waits on every connection without a complete request through epoll, so a wake
  // costs what is ready, not what is held; expired deadlines are swept a few times a second.
  void wait_loop() {
    constexpr auto kSweep = std::chrono::milliseconds(50);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event wake_event{};
    wake_event.events = EPOLLIN;
    wake_event.data.fd = wake_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_, &wake_event);
    std::unordered_map<int, std::unique_ptr<Conn>> conns;
    std::vector<epoll_event> events(256);
    auto forget = [&](int fd) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      auto it = conns.find(fd);
      std::unique_ptr<Conn> c = std::move(it->second);
      conns.erase(it);
      held_ -= c->counted;
      c->counted = 0;
      return c;
    };
    auto drop = [&](int fd) { close_socket(forget(fd)->fd); };
    auto recount = [this](Conn& c) {
      held_ += c.buf.size();
      held_ -= c.counted;
      c.counted = c.buf.size();
    };
    Clock::time_point next_sweep = Clock::now() + kSweep;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) break;
        for (auto& c : incoming_) {
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c->fd;
          if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
            close_socket(c->fd);
            continue;
          }
          recount(*c);
          const int fd = c->fd;
          conns.emplace(fd, std::move(c));
        }
        incoming_.clear();
      }
      shed(ep, conns);
      const int timeout = conns.empty() ? -1 : static_cast<int>(kSweep.count());
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeout);
      const Clock::time_point now = Clock::now();
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == wake_) {
          uint64_t count;
          [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        Conn& c = *it->second;
        if (c.draining) {
          if (!drop_late_bytes(c)) drop(fd);
          continue;
        }
        const Received got = receive(c);
        recount(c);
        if (got == Received::failed || held_ > limits_.max_held_bytes) {
          drop(fd);
          continue;
        }
        if (c.idle && c.pending() > 0) {
          c.idle = false;
          c.deadline = now + limits_.header_timeout;
        }
        std::string reply;
        const Step step = assess(c, now, reply);
        recount(c);
        if (step == Step::serve) {
          to_worker(forget(fd));
        } else if (step == Step::refuse) {
          refuse(c, reply, now);
          recount(c);
        } else if (got == Received::shut) {
          // The client shut its sending side before its request was whole: nothing more comes.
          drop(fd);
        }
      }
      if (now >= next_sweep) {
        next_sweep = now + kSweep;
        std::vector<int> expired;
        for (auto& [fd, c] : conns) {
          if (now >= c->deadline) expired.push_back(fd);
        }
        for (int fd : expired) drop(fd);
      }
    }
    for (auto& [fd, c] : conns) close_socket(fd);
    ::close(ep);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : incoming_) close_socket(c->fd);
    incoming_.clear();
  }

  void work_loop() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_cv_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        c = std::move(ready_.front());
        ready_.pop_front();
      }
      serve(std::move(c));
    }
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  // Runs the requests that are here whole, then hands the connection back to the epoll loop.
  void serve(std::unique_ptr<Conn> c) {
    for (;;) {
      const bool last = c->served + 1 >= keep_alive_max_ || stopping();
      bool closed = false, refused = false;
      ConnStream stream(*c, read_ms_, write_ms_);
      // The age that shedding orders idle connections by is that of their last request: it
      // began before its answer went out, so a connection whose answer a client has read is
      // older than any it opens afterwards, however late this worker gets back to it.
      const auto began = Clock::now();
      const bool ok = server_.serve_request(stream, last, closed, refused);
      ++c->served;
      if (refused) {
        drain(*c, Clock::now());
        to_waiter(std::move(c));
        return;
      }
      if (!ok || closed || last) {
        close_socket(c->fd);
        return;
      }
      // A body the library did not read (it reads none for GET) is still this request's.
      if (c->end > c->pos && c->end <= c->buf.size()) c->pos = c->end;
      c->drop_read();
      const auto now = Clock::now();
      c->since = began;
      c->idle = c->pending() == 0;
      c->deadline = now + (c->idle ? keep_alive_ : limits_.header_timeout);
      std::string reply;
      const Step step = assess(*c, now, reply);
      if (step == Step::serve) continue;  // a pipelined request is already here
      if (step == Step::refuse) refuse(*c, reply, now);
      to_waiter(std::move(c));
      return;
    }
  }

  HttpServer& server_;
  const HttpLimits limits_;
  const std::chrono::milliseconds keep_alive_;
  const size_t keep_alive_max_;
  const size_t body_max_;
  const int read_ms_;
  const int write_ms_;
  const int wake_;
  size_t held_ = 0;  // the bytes buffered by connections in the loop (its thread alone)

  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Conn>> incoming_;
  std::deque<std::unique_ptr<Conn>> ready_;
  std::condition_variable ready_cv_;
  std::thread waiter_;
  std::vector<std::thread> workers_;
};

HttpServer::HttpServer(HttpLimits limits) : limits_(limits) {
  configure_http_server(*this);
  new_task_queue = [this]() -> httplib::TaskQueue* {
    auto* connections = new Connections(*this, limits_);
    connections_.store(connections);
    return connections;
  };
  set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    g_routed = true;
    return gate_host_ && refused_by_gate(req, res, *gate_host_) ? HandlerResponse::Handled
                                                                : HandlerResponse::Unhandled;
  });
  // The library refuses a request line or header it cannot read with an empty 400.
  set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!g_routed && res.status == 400 && res.body.empty()) {
      res.set_content(gate_error_body({400, "the request line or header cannot be read"}),
                      "application/json");
    }
    return HandlerResponse::Unhandled;
  }));
  set_logger([](const httplib::Request&, const httplib::Response& res) { g_status = res.status; });
}

HttpServer::~HttpServer() = default;

int HttpServer::bind(const std::string& host, int port) {
  if (port < 0 || port > 65535) return -1;
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound < 0) return -1;
  // The library listens with a queue of five: a burst of clients would wait on SYN retries.
  ::listen(svr_sock_, SOMAXCONN);
  return bound;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  Connections* connections = connections_.load();
  if (connections == nullptr) {
    close_socket(sock);
    return false;
  }
  connections->adopt(sock);
  return true;
}

// True, with the refusal in `res`, when the gate refuses the request.
bool HttpServer::refused_by_gate(const httplib::Request& req, httplib::Response& res,
                                 const std::string& bound_host) {
  const GateVerdict verdict = gate_request(req, bound_host);
  if (verdict.status == 0) return false;
  std::fprintf(stderr, "[http] %s %s refused (%d): %s\n", req.method.c_str(), req.path.c_str(),
               verdict.status, verdict.message.c_str());
  res.status = verdict.status;
  res.set_content(gate_error_body(verdict), "application/json");
  g_refused = true;
  return true;
}

void HttpServer::gate_requests(const std::string& bound_host) {
  gate_host_ = bound_host;
  // A client that asks before sending a body too large to be held (curl does for large ones)
  // hears a refusal instead of the go-ahead, and sends nothing more.
  set_expect_100_continue_handler(
      [bound_host](const httplib::Request& req, httplib::Response& res) {
        if (!refused_by_gate(req, res, bound_host)) return 100;
        // The library writes this answer without the framing it gives a routed one.
        res.set_header("Content-Length", std::to_string(res.body.size()));
        return res.status;
      });
}

bool HttpServer::serve_request(httplib::Stream& stream, bool last, bool& closed, bool& refused) {
  static const std::function<void(httplib::Request&)> setup = mark_unframed_body_empty;
  g_routed = g_refused = false;
  g_status = 0;
  g_request_fd = stream.socket();
  const bool ok = process_request(stream, last, closed, setup);
  g_request_fd = -1;
  // After a request the library could not read, or one the gate refused (its body may be
  // unread), nothing more on the connection can be trusted to begin a request.
  refused = g_refused || (!g_routed && g_status >= 400);
  return ok;
}

}  // namespace quon
