// The HTTP transport: the route table, /rpc, /events and the health routes, the peer check in
// front of all of them, and the launch on the loopback interface.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <ostream>

#include "vesk/serve/body.h"
#include "vesk/serve/core.h"
#include "vesk/serve/envelope.h"
#include "vesk/serve/files.h"
#include "vesk/serve/openai.h"
#include "vesk/serve/serve.h"
#include "vesk/serve/token.h"
#include "vesk/serve/transport.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::serve {

namespace body {

bool is_json_content_type(std::string_view value) {
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  std::string lower(media);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "application/json") return true;
  return lower.starts_with("application/") && lower.ends_with("+json");
}

}  // namespace body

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
  auto sub = std::make_shared<core::EventRing::Subscription>(core::core().events.subscribe());
  auto hello_sent = std::make_shared<bool>(false);
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked("text/event-stream", [sub, hello_sent](web::Sink& sink) {
    if (!*hello_sent) {
      *hello_sent = true;
      return sink.write("event: hello\ndata: vesk serve ready\n\n");
    }
    auto event = sub->recv_for(std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAlive));
    return sink.write(event ? "data: " + **event + "\n\n" : std::string(":\n\n"));
  });
}

void health_handler(const web::Request&, web::Response& res) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - STARTED.get());
  const std::string& model = core::core().config.config.provider.model;
  const json body{{"model", model.empty() ? std::string("vesk") : model},
                  {"status", "ok"},
                  {"uptime", format_uptime(static_cast<std::uint64_t>(up.count()))}};
  res.set_content(body.dump(), "application/json");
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

web::Routes router(std::uint16_t port, std::string token) {
  (void)STARTED.get();
  web::Routes routes;
  // Before any route: a page of another site can reach a loopback server through DNS
  // rebinding (its own name, so its own Host) or a cross-site request (its own Origin); and
  // any account on the machine can reach loopback, so everything but the health routes asks
  // for the token that only the user who started the server can read.
  routes.before = [port, token = std::move(token)](const web::Request& req, web::Response& res) {
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.header("Origin");
    if (req.header_count("Host") != 1 || !allowed_peer(req.header("Host"), origin, port)) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain; charset=utf-8");
      return true;
    }
    if (open_route(req.path) || (req.header_count("Authorization") == 1 &&
                                 token::matches(req.header("Authorization"), token)))
      return false;
    res.status = 401;
    res.set_header("WWW-Authenticate", "Bearer");
    const std::string message =
        "missing or wrong token: send the token of ~/.vesk/serve/token as "
        "Authorization: Bearer <token>";
    if (req.path == "/v1" || req.path.starts_with("/v1/")) {
      const json body{
          {"error",
           {{"code", "invalid_api_key"}, {"message", message}, {"type", "invalid_request_error"}}}};
      res.set_content(body.dump(), "application/json");
    } else {
      res.set_content(message + "\n", "text/plain; charset=utf-8");
    }
    return true;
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
  const std::string address = fmt::format("{}:{}", host, port);
  web::ListenOptions options;
  options.host = host;
  options.port = port;
  // One byte past the limit is enough for the handlers to see a body is too long.
  options.payload_max = body::kBodyLimit + 1;
  options.backlog = listen_backlog();
  options.spawn = [](std::function<void()> work) { rt::spawn(std::move(work)).detach(); };
  std::unique_ptr<web::Listener> listener = (*transport)->bind(options);
  if (!listener) return fail(bind_error(host, port));
  // Made only once the port is ours, so a second server that cannot bind leaves the running
  // one's token in place.
  auto secret = token::generate();
  if (!secret) return fail(std::move(secret.error()));
  const auto token_file = token::file();
  if (!token_file)
    return fail(Error::io_message("HOME is not set: there is nowhere to keep the serve token"));
  if (auto stored = token::store(*token_file, *secret); !stored) return stored;
  err << fmt::format("vesk serve listening on http://{}  (POST /rpc, GET /events)\n", address);
  err << fmt::format("vesk serve token in {}  (send it as Authorization: Bearer <token>)\n",
                     token_file->string());
  err.flush();
  if (!listener->serve(http::router(port, std::move(*secret))))
    return fail(Error::io_message("the server stopped listening"));
  return {};
}

}  // namespace vesk::serve
