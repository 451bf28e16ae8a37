// The seam between the serve routes and the HTTP server library. The routes see plain requests
// and replies; the library lives in a module of its own beside the program (kModuleName), opened
// only when `vesk serve` listens on a port: it brings TLS and compression libraries with it, and
// loading those at every start of the program would cost more than the rest of `vesk --version`.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::serve::web {

// Header names compare without regard to case, as HTTP has them.
struct NoCase {
  bool operator()(std::string_view a, std::string_view b) const {
    const auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return lower(x) < lower(y); });
  }
};
using Headers = std::multimap<std::string, std::string, NoCase>;

struct Request {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // the request target as it was sent
  std::string body;
  Headers headers;
  std::multimap<std::string, std::string> params;  // the decoded query members
  // The request line and header lines as they were received, for what parsing leaves out.
  std::string head;

  bool has_header(std::string_view name) const { return headers.contains(std::string(name)); }
  std::size_t header_count(std::string_view name) const { return headers.count(std::string(name)); }
  // The first value of `name`, or the empty string.
  std::string header(std::string_view name) const { return first(headers, name); }
  bool has_param(std::string_view name) const { return params.contains(std::string(name)); }
  // The first value of `name`, or the empty string.
  std::string param(std::string_view name) const { return first(params, name); }

 private:
  template <class Map>
  static std::string first(const Map& map, std::string_view name) {
    const auto it = map.find(std::string(name));
    return it == map.end() ? std::string() : it->second;
  }
};

// Where a streamed reply's pieces go.
class Sink {
 public:
  // False once the peer is gone: the stream then ends.
  virtual bool write(std::string_view bytes) = 0;
  // Ends the stream after what was written.
  virtual void done() = 0;

 protected:
  ~Sink() = default;
};

// Asked for the next piece until it calls done() or returns false (which drops the connection).
using ChunkSource = std::function<bool(Sink&)>;

struct Response {
  // Left at -1, the server answers 200.
  int status = -1;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  // Set, the reply is streamed in chunks from it and `body` is not sent.
  ChunkSource chunks;
  // Kept by the server until the reply has been written (or its connection has gone).
  std::shared_ptr<void> hold;

  void set_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void set_content(std::string text, std::string type) {
    body = std::move(text);
    content_type = std::move(type);
  }
  void set_chunked(std::string type, ChunkSource source) {
    body.clear();
    content_type = std::move(type);
    chunks = std::move(source);
  }
};

using Handler = std::function<void(const Request&, Response&)>;
// Runs before any route: true when it answered the request itself. A request it answers has
// its connection closed afterwards, since its body was never read.
using PreHandler = std::function<bool(const Request&, Response&)>;
// Whether a request's Authorization header value is the server's token.
using Trust = std::function<bool(std::string_view authorization)>;

// The routes, matched in the order they were added. A pattern is a regular expression over
// the whole decoded path; GET routes also answer HEAD. A request no route matches gets 404.
struct Routes {
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  PreHandler before;
  // Requests it accepts may use every worker; the others share a few (ListenOptions), so a
  // crowd of clients without the token never keeps a token holder waiting.
  Trust trusted;
  std::vector<Route> routes;

  void add(std::string method, std::string pattern, Handler handler) {
    routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
  }
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
};

struct ListenOptions {
  std::string host;
  std::uint16_t port = 0;  // 0: one the system picks
  // Bodies above this are refused by the server before any route sees them.
  std::size_t payload_max = 0;
  // The listen queue's length.
  int backlog = 0;
  // From a connection's first byte of a request to the end of its header, and from there to
  // the end of its body: a slower client is disconnected.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{10000};
  // A kept-alive connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{5000};
  // How many requests without the token run at once; the rest wait for one of them to end.
  std::size_t open_workers = 32;
  // Runs one request's work: a request holds its task until its reply is written, which for a
  // stream is as long as the stream lasts.
  std::function<void(std::function<void()>)> spawn;
};

// A server bound to its port, not yet answering.
class Listener {
 public:
  virtual ~Listener() = default;
  // The port it is bound to.
  virtual std::uint16_t port() const = 0;
  // Answers with `routes` until the server stops; false when it stopped on its own.
  virtual bool serve(Routes routes) = 0;
  // Takes no more connections and closes the idle ones; requests being served go on, and
  // their connections close when they end. Safe from any thread.
  virtual void stop() = 0;
};

// The module's one entry point (extern "C", named kEntry): the layout version it was built
// with and its bind, which is null when the port cannot be bound.
struct Transport {
  int abi;
  std::unique_ptr<Listener> (*bind)(const ListenOptions& options);
};
// Raised whenever a type above changes shape, so a module of another build is refused.
inline constexpr int kAbi = 3;
inline constexpr const char* kEntry = "vesk_serve_http_transport";
inline constexpr const char* kModuleName = "vesk-http.so";

// kModuleName in `dir`.
std::filesystem::path module_path(const std::filesystem::path& dir);
// The module beside the running program, opened once per process; the error names its path.
Result<const Transport*> transport();

}  // namespace vesk::serve::web
