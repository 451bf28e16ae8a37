// The HTTP transport: the route table, /rpc, /events and the health routes, the peer check in
// front of all of them, and the launch on the loopback interface.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <ostream>

#include "vesk/serve/body.h"
#include "vesk/serve/core.h"
#include "vesk/serve/envelope.h"
#include "vesk/serve/files.h"
#include "vesk/serve/framing.h"
#include "vesk/serve/openai.h"
#include "vesk/serve/serve.h"
#include "vesk/serve/stop.h"
#include "vesk/serve/token.h"
#include "vesk/serve/transport.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::serve {

namespace http {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kKeepAlive = std::chrono::seconds(15);

// The server's start, set once by whichever of the router and the health route runs first.
struct Started {
  std::once_flag once;
  Clock::time_point at;
  Clock::time_point get() {
    std::call_once(once, [this] { at = Clock::now(); });
    return at;
  }
};
Started STARTED;

void rpc_handler(const web::Request& req, web::Response& res) {
  auto request = body::read_request<RpcRequest>(req, res);
  if (!request) return;
  res.set_content(dispatch::dispatch(std::move(*request)).to_json(), "application/json");
}

void events_handler(const web::Request&, web::Response& res) {
  // Subscribed before the reply starts: only what is published from now on reaches it.
  struct State {
    explicit State(core::EventRing::Subscription s) : sub(std::move(s)) {}
    core::EventRing::Subscription sub;
    bool hello_sent = false;
    stop::StreamGuard open;
  };
  auto st = std::make_shared<State>(core::core().events.subscribe());
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked("text/event-stream", [st](web::Sink& sink) {
    if (!st->hello_sent) {
      st->hello_sent = true;
      return sink.write("event: hello\ndata: vesk serve ready\n\n");
    }
    auto event = st->sub.recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive),
                                  stop::token());
    if (event) return sink.write("data: " + **event + "\n\n");
    if (!stop::requested()) return sink.write(":\n\n");
    // The server is stopping: one last error event, then the end of the body.
    const json closing{
        {"data", {{"message", stop::kMessage}}}, {"request_id", ""}, {"type", "error"}};
    if (!sink.write("data: " + body::compact(closing) + "\n\n")) return false;
    sink.done();
    return true;
  });
}

void health_handler(const web::Request&, web::Response& res) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - STARTED.get());
  const std::string& model = core::core().config.config.provider.model;
  const json body{{"model", model.empty() ? std::string("vesk") : model},
                  {"status", "ok"},
                  {"uptime", format_uptime(static_cast<std::uint64_t>(up.count()))}};
  res.set_content(body::compact(body), "application/json");
}

}  // namespace

std::string format_uptime(std::uint64_t t) {
  const std::uint64_t h = t / 3600, m = (t % 3600) / 60, s = t % 60;
  if (t >= 3600) return fmt::format("{}h {}m", h, m);
  if (t >= 60) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

void not_allowed(web::Routes& routes, const std::string& path, const std::string& allowed) {
  const auto answer = [allowed](const web::Request&, web::Response& res) {
    res.status = 405;
    res.set_header("Allow", allowed);
  };
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
    if (allowed != method) routes.add(method, path, answer);
}

bool allowed_peer(std::string_view host, std::optional<std::string_view> origin,
                  std::uint16_t port) {
  const std::string a = fmt::format("127.0.0.1:{}", port);
  const std::string b = fmt::format("localhost:{}", port);
  if (host != a && host != b) return false;
  if (!origin) return true;
  return *origin == "http://" + a || *origin == "http://" + b;
}

bool open_route(std::string_view path) { return path == "/health" || path == "/healthz"; }

namespace {

// A refusal before any route: the OpenAI error object on /v1, where clients read that, and
// plain text elsewhere.
void refuse(const web::Request& req, web::Response& res, int status, const std::string& message,
            std::optional<std::string_view> code = std::nullopt) {
  res.status = status;
  if (req.path == "/v1" || req.path.starts_with("/v1/"))
    res.set_content(body::compact(openai::error_json(message, "invalid_request_error", code)),
                    "application/json");
  else
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// A Content-Length above the body limit, or one too long to be a number at all.
bool declares_too_long(const web::Request& req) {
  if (!req.has_header("Content-Length")) return false;
  const std::string v = req.header("Content-Length");
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return true;
  return ec == std::errc() && end == v.data() + v.size() && n > body::kBodyLimit;
}

}  // namespace

web::Routes router(std::uint16_t port, std::string token) {
  (void)STARTED.get();
  web::Routes routes;
  // Before any route: a page of another site can reach a loopback server through DNS
  // rebinding (its own name, so its own Host) or a cross-site request (its own Origin); and
  // any account on the machine can reach loopback, so everything but the health routes asks
  // for the token that only the user who started the server can read. A body above the limit
  // is refused here too, from its declared length, before a byte of it is read.
  routes.trusted = [token](std::string_view authorization) {
    return token::matches(authorization, token);
  };
  routes.before = [port, token = std::move(token)](const web::Request& req, web::Response& res) {
    // First of all: a request whose body cannot be told from what follows it is judged no
    // further, and its connection closes with the answer.
    if (auto fault = framing::fault(req.head)) {
      refuse(req, res, 400, *fault);
      return true;
    }
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.header("Origin");
    if (req.header_count("Host") != 1 || !allowed_peer(req.header("Host"), origin, port)) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain; charset=utf-8");
      return true;
    }
    if (!open_route(req.path) && (req.header_count("Authorization") != 1 ||
                                  !token::matches(req.header("Authorization"), token))) {
      res.set_header("WWW-Authenticate", "Bearer");
      refuse(req, res, 401,
             fmt::format("missing or wrong token: send the token of ~/.vesk/serve/token-{} as "
                         "Authorization: Bearer <token>",
                         port),
             "invalid_api_key");
      return true;
    }
    if (declares_too_long(req)) {
      refuse(req, res, 413, "Failed to buffer the request body: length limit exceeded");
      return true;
    }
    return false;
  };
  routes.post("/rpc", rpc_handler);
  routes.get("/events", events_handler);
  routes.get("/health", health_handler);
  routes.get("/healthz", health_handler);
  files::mount(routes);
  not_allowed(routes, "/rpc", "POST");
  not_allowed(routes, "/events", "GET");
  not_allowed(routes, "/health", "GET");
  not_allowed(routes, "/healthz", "GET");
  not_allowed(routes, "/files/read", "GET");
  not_allowed(routes, "/files/list", "GET");
  not_allowed(routes, "/files/write", "POST");
  openai::router::router(routes);
  return routes;
}

}  // namespace http

namespace {

// The system's largest listen queue, or SOMAXCONN where it cannot be read.
int listen_backlog() {
  int n = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    if (std::fscanf(f, "%d", &n) != 1) n = 0;
    std::fclose(f);
  }
  return std::max(n, SOMAXCONN);
}

// The error of binding a listener on `host`:`port` ourselves, for the message the server
// library does not give.
Error bind_error(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || !list)
    return Error::io_message("could not resolve to any address");
  int last = EADDRINUSE;
  for (addrinfo* a = list; a; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      last = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    if (!bound) last = errno;
    ::close(fd);
    if (bound) last = EADDRINUSE;  // free again by now: the library's failure was a race
  }
  ::freeaddrinfo(list);
  return Error::io(last);
}

}  // namespace

Result<void> run(config::LoadedConfig loaded, std::uint16_t port, bool use_stdio,
                 std::ostream& err) {
  core::init(std::move(loaded));
  if (use_stdio) return stdio::run(STDIN_FILENO, STDOUT_FILENO);

  auto transport = web::transport();
  if (!transport) return fail(std::move(transport.error()));
  const std::string host = "127.0.0.1";
  web::ListenOptions options;
  options.host = host;
  options.port = port;
  // One byte past the limit is enough for the handlers to see a body is too long.
  options.payload_max = body::kBodyLimit + 1;
  options.backlog = listen_backlog();
  options.spawn = [](std::function<void()> work) { rt::spawn(std::move(work)).detach(); };
  // Shared with the stop signal's thread, which may still reach it while this returns.
  std::shared_ptr<web::Listener> listener = (*transport)->bind(options);
  if (!listener) return fail(bind_error(host, port));
  // Port 0 asks the system for one: everything from here on names the one it gave.
  const std::uint16_t bound = listener->port();
  const std::string address = fmt::format("{}:{}", host, bound);
  // Made only once the port is ours, so a second server that cannot bind leaves the running
  // one's token in place.
  auto secret = token::generate();
  if (!secret) return fail(std::move(secret.error()));
  const auto token_file = token::file(bound);
  if (!token_file)
    return fail(Error::io_message("HOME is not set: there is nowhere to keep the serve token"));
  if (auto stored = token::store(*token_file, *secret); !stored) return stored;
  const auto forget_token = [path = *token_file] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  };
  stop::on_signal([listener] { listener->stop(); }, forget_token);
  err << fmt::format("vesk serve listening on http://{}  (POST /rpc, GET /events)\n", address);
  err << fmt::format("vesk serve token in {}  (send it as Authorization: Bearer <token>)\n",
                     token_file->string());
  err.flush();
  const bool served = listener->serve(http::router(bound, std::move(*secret)));
  // A stop signal ends the process from its own thread once the streams have ended.
  if (stop::requested()) stop::wait_for_exit();
  forget_token();
  if (!served) return fail(Error::io_message("the server stopped listening"));
  return {};
}

}  // namespace vesk::serve
