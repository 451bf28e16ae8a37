// The server's HTTP listener: cpp-httplib parses requests and runs the routes, but the
// connections are held here. A connection takes a worker thread only once a whole request, its
// header and its body, has arrived; until then, and between the requests of a kept-alive
// connection, it waits in one epoll loop. Slow or idle clients therefore never occupy the workers
// that the status routes need, however many there are.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quon {

struct HttpLimits {
  // From a connection's accept, or the first byte of a kept-alive connection's next request,
  // until the blank line that ends the header; a slower client is disconnected.
  std::chrono::milliseconds header_timeout{10000};
  // From the end of a request's header until the end of its body; a slower client is
  // disconnected.
  std::chrono::milliseconds body_timeout{10000};
  // A header that has not ended within this many bytes is answered 431 and the connection closed.
  size_t max_header_bytes = 64 * 1024;
  // Connections waiting for a header or idle between requests; beyond it the idle ones are
  // closed first (oldest first), then the slowest of those still sending their header.
  size_t max_waiting_connections = 4096;
  // Bytes received and not yet served, over all waiting connections: a connection whose bytes
  // would go past it is closed.
  size_t max_held_bytes = size_t{1} << 30;
  size_t worker_threads = 0;  // 0: kHttpWorkerThreads
};

class HttpServer : public httplib::Server {
 public:
  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer() override;
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host`:`port` (0: a port the system picks) without SO_REUSEPORT, with a listen queue
  // long enough for a burst of connections. Returns the bound port, or -1.
  int bind(const std::string& host, int port);

  // Puts the request gate (request_gate.h) in front of every route for a server bound to
  // `bound_host`. A refused request's connection is closed after the answer.
  void gate_requests(const std::string& bound_host);

  class Connections;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // `refused`: the request was refused before its route, by the library or the gate, and the
  // connection must end after the answer.
  bool serve_request(httplib::Stream& stream, bool last, bool& closed, bool& refused);
  static bool refused_by_gate(const httplib::Request& req, httplib::Response& res,
                              const std::string& bound_host);

  const HttpLimits limits_;
  std::optional<std::string> gate_host_;
  std::atomic<Connections*> connections_{nullptr};
};

// For a route, on the thread serving its request (HttpServer's): whether that request's client has
// gone, to be asked on this thread while the route works on a long answer. A client that has
// only shut its sending side may still read the answer, so once that is seen it is sent an
// interim "100 Continue" (again every few seconds), which a closed socket answers with a reset:
// a reset or hang-up is a client gone. An HTTP/1.0 client, which may not be sent one, is gone
// once it has shut its side. Outside a request served here it always answers false.
std::function<bool()> client_gone_check(const httplib::Request& req);

// A body-bearing method with neither Content-Length nor Transfer-Encoding has an empty body
// (RFC 9112 section 6.3); the library would instead read until the client closes or times out.
void mark_unframed_body_empty(httplib::Request& req);

}  // namespace quon
