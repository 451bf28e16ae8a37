// The two transports of the application server and its launch.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "vesk/serve/serve.h"

namespace vesk::serve {

namespace http {

bool allowed_peer(std::string_view host, std::optional<std::string_view> origin,
                  std::uint16_t port) {
  const std::string a = fmt::format("127.0.0.1:{}", port);
  const std::string b = fmt::format("localhost:{}", port);
  if (host != a && host != b) return false;
  if (!origin) return true;
  return *origin == "http://" + a || *origin == "http://" + b;
}

void router(httplib::Server& server, core::State& state, std::uint16_t port) {
  (void)state;
  // Before any route: a page of another site can reach a loopback server through DNS
  // rebinding (its own name, so its own Host) or a cross-site POST (its own Origin).
  server.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> origin;
    if (req.has_header("Origin")) origin = req.get_header_value("Origin");
    if (req.get_header_value_count("Host") == 1 &&
        allowed_peer(req.get_header_value("Host"), origin, port))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content("forbidden\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post("/rpc", [](const httplib::Request& req, httplib::Response& res) {
    auto parsed = parse_request(req.body);
    const RpcResponse reply =
        parsed ? dispatch::dispatch(*parsed)
               : RpcResponse::fail(nullptr, kParseError, "parse error: " + parsed.error());
    res.set_content(reply.to_json(), "application/json");
  });
}

}  // namespace http

namespace stdio {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    if (n == 0) return fail(Error::io_message("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

Result<void> answer(std::string_view line, int out_fd) {
  if (blank(line)) return {};
  auto parsed = parse_request(line);
  const RpcResponse reply =
      parsed ? dispatch::dispatch(*parsed)
             : RpcResponse::fail(nullptr, kParseError, "parse error: " + parsed.error());
  std::string buf;
  buf.reserve(128);
  buf += reply.to_json();
  buf += '\n';
  return write_all(out_fd, buf);
}

}  // namespace

Result<void> run(int in_fd, int out_fd) {
  char chunk[8192];
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::io(errno));
    }
    if (n == 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (auto r = answer(line, out_fd); !r) return r;
    }
    pending.erase(0, start);
  }
  // A last line without its line feed is still a line.
  if (!pending.empty()) return answer(pending, out_fd);
  return {};
}

}  // namespace stdio

namespace {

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

  const std::string host = "127.0.0.1";
  const std::string address = fmt::format("{}:{}", host, port);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(8); };
  // The library's default adds SO_REUSEPORT, under which a second server would share the port
  // instead of failing to bind it.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (!server.bind_to_port(host, port)) return fail(bind_error(host, port));
  err << fmt::format("vesk serve listening on http://{}  (POST /rpc, GET /events)\n", address);
  err.flush();
  http::router(server, *core::state(), port);
  if (!server.listen_after_bind()) return fail(Error::io_message("the server stopped listening"));
  return {};
}

}  // namespace vesk::serve
