// The HTTP server module: the serve routes' plain requests and replies carried over the HTTP
// server library. Built as a shared module of its own (see transport.h), so the library and
// what it links are loaded only by a `vesk serve` that listens on a port.
//
// The library parses requests and writes replies; the connections are held here. A connection
// takes a worker only once a whole request header has arrived within its deadline, and between
// the requests of a kept-alive connection it waits again without one: one epoll thread holds all
// of those. So a crowd of slow or idle clients costs a file descriptor each, never a thread, and
// requests without the token share a few workers, so a token holder's request is served
// however many of them there are.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "vesk/serve/transport.h"

namespace vesk::serve::web {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait on a peer's writes, as the library's own default.
constexpr std::chrono::milliseconds kWriteTimeout{5000};
// A header that has not ended within this many bytes is answered 431.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Connections held without a worker; past it the idle ones go first, then the oldest.
constexpr std::size_t kMaxHeld = 4096;
// Requests without the token waiting for one of their few workers; past it the oldest goes.
constexpr std::size_t kMaxOpenQueue = 1024;

// One accepted connection. Its socket closes with it.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd;
  std::string buf;  // bytes received; those before `pos` are consumed
  std::size_t pos = 0;
  std::size_t scan = 0;  // the search for the header's end resumes here
  bool idle = false;     // kept alive, with no byte of a next request yet
  Clock::time_point deadline;
  Clock::time_point since;  // when it began to wait: the order of shedding

  std::size_t unread() const { return buf.size() - pos; }
  void drop_consumed() {
    buf.erase(0, pos);
    scan = scan > pos ? scan - pos : 0;
    pos = 0;
  }
  // Just past the blank line that ends the header starting at `pos`, or npos.
  std::size_t header_end() {
    const std::size_t from = std::max(scan, pos);
    for (std::size_t i = buf.find('\n', from); i != std::string::npos; i = buf.find('\n', i + 1)) {
      if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
      if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    }
    scan = std::max(pos, buf.size() >= 2 ? buf.size() - 2 : 0);
    return std::string::npos;
  }
};

int ms_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Whether `events` (or an error or hang-up) comes on `fd` before `until`.
bool wait_until(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, ms_until(until));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// False once the peer has closed or reset the connection.
bool peer_open(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

void endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    port = ntohs(in->sin6_port);
  }
  ip = text;
}

// The library's view of a connection during one request: the bytes the gate received come
// first, and every read of the request, header and body, ends by one deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Conn& c, Clock::time_point read_until) : c_(c), read_until_(read_until) {}

  bool is_readable() const override {
    return c_.unread() > 0 || wait_until(c_.fd, POLLIN, read_until_);
  }
  bool is_writable() const override {
    return wait_until(c_.fd, POLLOUT, Clock::now() + kWriteTimeout) && peer_open(c_.fd);
  }
  ssize_t read(char* ptr, size_t size) override {
    if (c_.unread() == 0) {
      c_.buf.clear();
      c_.pos = c_.scan = 0;
      if (!wait_until(c_.fd, POLLIN, read_until_)) return -1;
      char chunk[16384];
      ssize_t n;
      do {
        n = ::recv(c_.fd, chunk, sizeof chunk, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      c_.buf.assign(chunk, static_cast<std::size_t>(n));
    }
    const std::size_t n = std::min(size, c_.unread());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_until(c_.fd, POLLOUT, Clock::now() + kWriteTimeout)) return -1;
    ssize_t n;
    do {
      n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    endpoint(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    endpoint(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  Conn& c_;
  Clock::time_point read_until_;
};

// Set on the thread that serves a request the routes' `before` answered: its body, if it has
// one, was never read, so the connection cannot carry another request.
thread_local bool t_refused = false;
// What the route's reply asked to be kept until it has been written.
thread_local std::shared_ptr<void> t_hold;
// The header of the request being served, as it was received.
thread_local std::string t_head;
// Set once a route has taken the request: an error answer without it (or a refusal of the
// routes' `before`) is the library's own, for a request it may not have read to its end.
thread_local bool t_routed = false;

// A request with a body method but no framing has an empty body (RFC 9112 section 6.3); the
// library would read until the peer closes.
void frame_unframed(httplib::Request& req) {
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
    req.set_header("Content-Length", "0");
}

class Gate;

class Server final : public httplib::Server {
 public:
  Gate* gate = nullptr;

  // One request read from `stream` and answered; false when the connection must close.
  bool serve_request(httplib::Stream& stream, bool last) {
    static const std::function<void(httplib::Request&)> setup = frame_unframed;
    struct Release {
      ~Release() { t_hold.reset(); }
    } release;
    t_refused = false;
    t_routed = false;
    bool closed = false;
    const bool ok = process_request(stream, last, closed, setup);
    return ok && !closed && !last && !t_refused;
  }

 private:
  bool process_and_close_socket(socket_t sock) override;
};

// Holds the connections that wait for a header, and runs the complete ones on workers.
class Gate {
 public:
  Gate(Server& server, const ListenOptions& o)
      : server_(server),
        header_timeout_(o.header_timeout),
        body_timeout_(o.body_timeout),
        idle_timeout_(o.idle_timeout),
        open_workers_(std::max<std::size_t>(1, o.open_workers)),
        spawn_(o.spawn),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  }
  ~Gate() {
    shutdown();
    ::close(wake_);
    ::close(epoll_);
  }

  void set_trust(Trust trusted) { trusted_ = std::move(trusted); }

  void start() {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() && !draining_) thread_ = std::thread([this] { loop(); });
  }

  // A new connection from the accept loop.
  void adopt(int fd) {
    const int one = 1;
    // Replies go out in a few writes (head, body, each event of a stream): without this the
    // peer's delayed acknowledgement holds every second write back by tens of milliseconds.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>(fd);
    c->since = Clock::now();
    c->deadline = c->since + header_timeout_;
    hold(std::move(c));
  }

  // Takes no more connections and closes the held ones.
  void drain() {
    {
      std::lock_guard lock(mutex_);
      draining_ = true;
      open_queue_.clear();
    }
    wake();
  }

  void shutdown() {
    drain();
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Back to waiting for a header, from the accept loop or a worker.
  void hold(std::unique_ptr<Conn> c) {
    {
      std::lock_guard lock(mutex_);
      if (draining_) return;  // closes it
      incoming_.push_back(std::move(c));
    }
    wake();
  }

  // Whether the header at `c.pos` (ending at `end`) carries exactly one Authorization header
  // that the routes trust.
  bool trusted(const Conn& c, std::size_t end) const {
    if (!trusted_) return false;
    std::string_view head(c.buf.data() + c.pos, end - c.pos);
    std::optional<std::string_view> value;
    std::size_t line_end = head.find('\n');  // the request line is skipped
    while (line_end != std::string_view::npos) {
      const std::size_t start = line_end + 1;
      line_end = head.find('\n', start);
      std::string_view line = head.substr(
          start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
      const std::size_t colon = line.find(':');
      constexpr std::string_view kName = "authorization";
      if (colon != kName.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < kName.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
      if (!same) continue;
      if (value) return false;  // twice: the routes refuse it
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      value = v;
    }
    return value && trusted_(*value);
  }

  // A whole header is here: the request goes to a worker, or waits for one of the few that
  // requests without the token share.
  void dispatch(std::unique_ptr<Conn> c, std::size_t end) {
    const bool token = trusted(*c, end);
    {
      std::lock_guard lock(mutex_);
      if (draining_) return;
      if (!token && open_running_ >= open_workers_) {
        if (open_queue_.size() >= kMaxOpenQueue) open_queue_.pop_front();
        open_queue_.push_back(std::move(c));
        return;
      }
      if (!token) ++open_running_;
      ++running_;
    }
    auto held = std::make_shared<std::unique_ptr<Conn>>(std::move(c));
    spawn_([this, held, token] { work(std::move(*held), token); });
  }

  void work(std::unique_ptr<Conn> c, bool token) {
    for (;;) {
      serve(std::move(c));
      if (token) break;
      std::lock_guard lock(mutex_);
      if (open_queue_.empty() || draining_) {
        --open_running_;
        break;
      }
      c = std::move(open_queue_.front());
      open_queue_.pop_front();
    }
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

  // One request; then the connection closes or waits again for its next request.
  void serve(std::unique_ptr<Conn> c) {
    bool last;
    {
      std::lock_guard lock(mutex_);
      last = draining_;
    }
    // The header is already here: what is left to read is the body.
    const std::size_t end = c->header_end();
    t_head.assign(c->buf, c->pos, end == std::string::npos ? 0 : end - c->pos);
    ConnStream stream(*c, Clock::now() + body_timeout_);
    bool keep;
    try {
      keep = server_.serve_request(stream, last);
    } catch (...) {
      keep = false;
    }
    if (!keep) return;
    c->drop_consumed();
    c->since = Clock::now();
    c->idle = c->unread() == 0;
    c->deadline = c->since + (c->idle ? idle_timeout_ : header_timeout_);
    hold(std::move(c));
  }

  // Over the cap: the idle connections go first, then the ones that have waited longest.
  static void shed(std::unordered_map<int, std::unique_ptr<Conn>>& held, int ep) {
    if (held.size() <= kMaxHeld) return;
    std::vector<const Conn*> order;
    order.reserve(held.size());
    for (const auto& entry : held) order.push_back(entry.second.get());
    const std::size_t excess = held.size() - kMaxHeld;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(excess),
                      order.end(), [](const Conn* a, const Conn* b) {
                        return a->idle != b->idle ? a->idle : a->since < b->since;
                      });
    std::vector<int> gone;
    for (std::size_t i = 0; i < excess; ++i) gone.push_back(order[i]->fd);
    for (int fd : gone) {
      ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      held.erase(fd);
    }
  }

  // Reads what has arrived without waiting; false when the peer has gone.
  static bool receive(Conn& c) {
    char chunk[16384];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      c.buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }

  // Looks at what `c` has received: a whole header goes on, an endless one is refused.
  // Returns the connection when it goes on waiting.
  std::unique_ptr<Conn> examine(std::unique_ptr<Conn> c, Clock::time_point now) {
    if (c->idle && c->unread() > 0) {
      c->idle = false;
      c->deadline = now + header_timeout_;
    }
    if (const std::size_t end = c->header_end(); end != std::string::npos) {
      dispatch(std::move(c), end);
      return nullptr;
    }
    if (c->unread() > kMaxHeaderBytes) {
      static constexpr char kTooLarge[] =
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t n =
          ::send(c->fd, kTooLarge, sizeof kTooLarge - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      return nullptr;
    }
    return c;
  }

  void loop() {
    constexpr auto kSweep = std::chrono::milliseconds(100);
    std::unordered_map<int, std::unique_ptr<Conn>> held;
    std::vector<epoll_event> events(256);
    const auto release = [&](int fd) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      auto it = held.find(fd);
      std::unique_ptr<Conn> c = std::move(it->second);
      held.erase(it);
      return c;
    };
    auto next_sweep = Clock::now() + kSweep;
    for (;;) {
      std::vector<std::unique_ptr<Conn>> arrived;
      {
        std::lock_guard lock(mutex_);
        if (draining_) break;
        arrived.swap(incoming_);
      }
      const auto now = Clock::now();
      for (auto& c : arrived) {
        // A pipelined request may already be whole.
        c = examine(std::move(c), now);
        if (!c) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = c->fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev) != 0) continue;
        const int fd = c->fd;
        held.emplace(fd, std::move(c));
      }
      shed(held, epoll_);
      const int timeout = held.empty() ? -1 : static_cast<int>(kSweep.count());
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      const auto at = Clock::now();
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake_) {
          std::uint64_t count;
          [[maybe_unused]] const ssize_t r = ::read(wake_, &count, sizeof count);
          continue;
        }
        auto it = held.find(fd);
        if (it == held.end()) continue;
        if (!receive(*it->second)) {
          release(fd);
          continue;
        }
        std::unique_ptr<Conn> c = examine(release(fd), at);
        if (!c) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
        held.emplace(fd, std::move(c));
      }
      if (at >= next_sweep) {
        next_sweep = at + kSweep;
        std::vector<int> expired;
        for (const auto& [fd, c] : held)
          if (at >= c->deadline) expired.push_back(fd);
        for (int fd : expired) release(fd);
      }
    }
    for (auto& [fd, c] : held) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    incoming_.clear();
  }

  Server& server_;
  const std::chrono::milliseconds header_timeout_, body_timeout_, idle_timeout_;
  const std::size_t open_workers_;
  const std::function<void(std::function<void()>)> spawn_;
  Trust trusted_;
  const int wake_;
  const int epoll_;

  std::mutex mutex_;
  std::condition_variable idle_;
  bool draining_ = false;
  std::vector<std::unique_ptr<Conn>> incoming_;
  std::deque<std::unique_ptr<Conn>> open_queue_;
  std::size_t open_running_ = 0;
  std::size_t running_ = 0;
  std::thread thread_;
};

bool Server::process_and_close_socket(socket_t sock) {
  if (gate == nullptr) {
    ::close(sock);
    return false;
  }
  gate->adopt(sock);
  return true;
}

// What the library's accept loop hands its sockets to: the gate, at once.
class GateQueue final : public httplib::TaskQueue {
 public:
  explicit GateQueue(Gate& gate) : gate_(gate) { gate_.start(); }
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { gate_.shutdown(); }

 private:
  Gate& gate_;
};

Request to_request(const httplib::Request& from) {
  Request r;
  r.method = from.method;
  r.path = from.path;
  r.target = from.target;
  r.body = from.body;
  for (const auto& [name, value] : from.headers) r.headers.emplace(name, value);
  for (const auto& [name, value] : from.params) r.params.emplace(name, value);
  r.head = t_head;
  return r;
}

class DataSinkAdapter final : public Sink {
 public:
  explicit DataSinkAdapter(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view bytes) override { return sink_.write(bytes.data(), bytes.size()); }
  void done() override { sink_.done(); }

 private:
  httplib::DataSink& sink_;
};

void to_response(Response& from, httplib::Response& res) {
  res.status = from.status;
  for (auto& [name, value] : from.headers) res.set_header(name, value);
  if (from.chunks) {
    res.set_chunked_content_provider(
        from.content_type, [source = std::move(from.chunks)](std::size_t, httplib::DataSink& sink) {
          DataSinkAdapter adapter(sink);
          try {
            return source(adapter);
          } catch (...) {
            return false;  // the connection drops: the stream cannot go on
          }
        });
  } else if (!from.content_type.empty()) {
    res.set_content(from.body, from.content_type);
  } else {
    res.body = std::move(from.body);
  }
}

httplib::Server::Handler wrap(Handler handler) {
  return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    t_routed = true;
    const Request request = to_request(req);
    Response reply;
    handler(request, reply);
    t_hold = std::move(reply.hold);
    to_response(reply, res);
  };
}

// A crowd of connections needs a descriptor each: the soft limit goes up to the hard one.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

class HttpListener final : public Listener {
 public:
  explicit HttpListener(const ListenOptions& options) : gate_(server_, options) {}

  bool bind(const ListenOptions& options) {
    server_.gate = &gate_;
    server_.new_task_queue = [this] { return new GateQueue(gate_); };
    server_.set_payload_max_length(options.payload_max);
    // The reply's Keep-Alive header tells what the gate does: idle connections close after the
    // idle time, and there is no count of requests per connection.
    server_.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(options.idle_timeout).count());
    server_.set_keep_alive_max_count(1000000);
    // The library's own refusals (an unreadable request line, a broken chunk, a body past the
    // limit) come before it has read the request to its end: what follows on the connection
    // is no request of its own, so the connection closes after the answer.
    server_.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
          if (!t_routed && !t_refused && res.status != 404) {
            res.set_header("Connection", "close");
            t_refused = true;
          }
          return httplib::Server::HandlerResponse::Unhandled;
        }));
    // A handler that throws gets a plain 500: the library would put the exception's text into
    // a response header.
    server_.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          res.status = 500;
          res.set_content("internal error\n", "text/plain; charset=utf-8");
        });
    // The library's default adds SO_REUSEPORT, under which a second server would share the
    // port instead of failing to bind it.
    server_.set_socket_options([this](socket_t sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      bound_socket_ = sock;
    });
    raise_descriptor_limit();
    if (options.port == 0) {
      const int got = server_.bind_to_any_port(options.host);
      if (got <= 0) return false;
      port_ = static_cast<std::uint16_t>(got);
    } else {
      if (!server_.bind_to_port(options.host, options.port)) return false;
      port_ = options.port;
    }
    // The library listens with a queue of a few connections, so a burst of clients waits out
    // SYN retries of a second and more; listening again only lengthens the queue.
    if (bound_socket_ >= 0 && options.backlog > 0) ::listen(bound_socket_, options.backlog);
    return true;
  }

  std::uint16_t port() const override { return port_; }

  bool serve(Routes routes) override {
    gate_.set_trust(std::move(routes.trusted));
    if (routes.before) {
      auto before = std::make_shared<PreHandler>(std::move(routes.before));
      const auto answer = [before](const httplib::Request& req, httplib::Response& res) {
        Response reply;
        if (!(*before)(to_request(req), reply)) return false;
        to_response(reply, res);
        res.set_header("Connection", "close");
        t_refused = true;
        return true;
      };
      server_.set_pre_routing_handler(
          [answer](const httplib::Request& req, httplib::Response& res) {
            return answer(req, res) ? httplib::Server::HandlerResponse::Handled
                                    : httplib::Server::HandlerResponse::Unhandled;
          });
      // A client that waits for "100 Continue" before its body hears a refusal instead.
      server_.set_expect_100_continue_handler(
          [answer](const httplib::Request& req, httplib::Response& res) {
            return answer(req, res) ? res.status : 100;
          });
    }
    for (Routes::Route& r : routes.routes) {
      auto h = wrap(std::move(r.handler));
      if (r.method == "GET")
        server_.Get(r.pattern, std::move(h));
      else if (r.method == "POST")
        server_.Post(r.pattern, std::move(h));
      else if (r.method == "PUT")
        server_.Put(r.pattern, std::move(h));
      else if (r.method == "DELETE")
        server_.Delete(r.pattern, std::move(h));
      else if (r.method == "PATCH")
        server_.Patch(r.pattern, std::move(h));
      else if (r.method == "OPTIONS")
        server_.Options(r.pattern, std::move(h));
    }
    return server_.listen_after_bind();
  }

  void stop() override {
    gate_.drain();
    server_.stop();
  }

 private:
  Server server_;
  Gate gate_;
  socket_t bound_socket_ = -1;
  std::uint16_t port_ = 0;
};

std::unique_ptr<Listener> bind(const ListenOptions& options) {
  auto listener = std::make_unique<HttpListener>(options);
  if (!listener->bind(options)) return nullptr;
  return listener;
}

const Transport kTransport{kAbi, &bind};

}  // namespace
}  // namespace vesk::serve::web

extern "C" __attribute__((visibility("default"))) const vesk::serve::web::Transport*
vesk_serve_http_transport() {
  return &vesk::serve::web::kTransport;
}
