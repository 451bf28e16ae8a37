// The seam between the serve routes and the HTTP server library. The routes see plain requests
// and replies; the library lives in a module of its own beside the program (kModuleName), opened
// only when `vesk serve` listens on a port: it brings TLS and compression libraries with it, and
// loading those at every start of the program would cost more than the rest of `vesk --version`.
#pragma once

#include <algorithm>
#include <cctype>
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
// Runs before any route: true when it answered the request itself.
using PreHandler = std::function<bool(const Request&, Response&)>;

// The routes, matched in the order they were added. A pattern is a regular expression over
// the whole decoded path; GET routes also answer HEAD. A request no route matches gets 404.
struct Routes {
  struct Route {
    std::string method;
    std::string pattern;
    Handler handler;
  };
  PreHandler before;
  std::vector<Route> routes;

  void add(std::string method, std::string pattern, Handler handler) {
    routes.push_back({std::move(method), std::move(pattern), std::move(handler)});
  }
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h) { add("POST", std::move(pattern), std::move(h)); }
};

struct ListenOptions {
  std::string host;
  std::uint16_t port = 0;
  // Bodies above this are refused by the server before any route sees them.
  std::size_t payload_max = 0;
  // The listen queue's length.
  int backlog = 0;
  // Runs each connection's work: a connection holds its task for as long as the peer stays.
  std::function<void(std::function<void()>)> spawn;
};

// A server bound to its port, not yet answering.
class Listener {
 public:
  virtual ~Listener() = default;
  // Answers with `routes` until the server stops; false when it stopped on its own.
  virtual bool serve(Routes routes) = 0;
};

// The module's one entry point (extern "C", named kEntry): the layout version it was built
// with and its bind, which is null when the port cannot be bound.
struct Transport {
  int abi;
  std::unique_ptr<Listener> (*bind)(const ListenOptions& options);
};
// Raised whenever a type above changes shape, so a module of another build is refused.
inline constexpr int kAbi = 1;
inline constexpr const char* kEntry = "vesk_serve_http_transport";
inline constexpr const char* kModuleName = "vesk-http.so";

// kModuleName in `dir`.
std::filesystem::path module_path(const std::filesystem::path& dir);
// The module beside the running program, opened once per process; the error names its path.
Result<const Transport*> transport();

}  // namespace vesk::serve::web
