// HTTP client on libcurl: requests whose response bodies stream to the caller as byte chunks,
// with connect, idle and whole-request time-outs and prompt cancellation through a stop token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header called `name` (compared without regard to case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// Where a request may connect: the URL's host and port go to these numeric addresses and to
// no others (nothing else is looked up, and a connection to any other address is refused).
struct Pin {
  std::string host;  // as in the URL; an IPv6 literal in brackets
  std::uint16_t port = 0;
  std::vector<std::string> addresses;  // numeric IPv4 or IPv6, no brackets
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent after the client's default headers
  std::string body;
  // When set, the URL must name exactly this host and port, and no proxy is used.
  std::optional<Pin> pin;
};

// Status line and headers of the final response (informational 1xx answers are skipped).
struct ResponseHead {
  long status = 0;
  Headers headers;
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Response {
  ResponseHead head;
  std::string body;
};

struct ClientOptions {
  // Sent with every request. Header values are never shown in errors or any diagnostic output:
  // they carry API keys.
  Headers default_headers;
  // Time allowed to resolve the name and connect (TLS handshake included).
  std::chrono::milliseconds connect_timeout{30'000};
  // Once connected, the longest wait for any byte of the response; none when unset. Time spent
  // inside the callbacks does not count.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // Bound on the whole exchange, from the start to the last byte of the body; none when unset.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Follow 3xx answers (http and https only); off, a 3xx is an answer like any other. Pinned
  // requests never follow: the next host has not been vetted.
  bool follow_redirects = false;
  // Use the proxy that http_proxy, https_proxy and the like name. Off, every request goes
  // straight to its host.
  bool proxy_from_environment = true;
};

// How a streamed exchange ended, when it did not fail.
enum class StreamEnd {
  Complete,   // the whole body arrived
  Stopped,    // a callback returned false
  Cancelled,  // the stop token was triggered; the connection has been closed
};

struct StreamCallbacks {
  // Called once, before any body bytes, as soon as the final response's headers are in.
  // Returning false ends the exchange with StreamEnd::Stopped.
  std::function<bool(const ResponseHead&)> on_head;
  // Called with each piece of the body as it arrives; pieces fall wherever the network cut
  // them. Returning false ends the exchange with StreamEnd::Stopped.
  std::function<bool(std::string_view)> on_body;
};

// Cheap to copy and safe to share between threads: each call makes its own connection on the
// calling thread, and every callback runs on that thread inside the call (an exception thrown
// by a callback ends the transfer and leaves the call). Only http and https are spoken.
class Client {
 public:
  // Fails when the HTTP library cannot be set up, or when a default header could not be sent
  // as given (a name that is not a token, a value holding a line break or other control byte).
  static Result<Client> create(ClientOptions options = {});

  // Sends `request` and streams the response to `callbacks`. Errors (Error::http) say what
  // failed: connecting, a time-out, a body cut short. An error that comes after on_head was
  // called happened while the body was being read. The status is not an error: callers judge it.
  // A stop request closes the connection at once and returns StreamEnd::Cancelled.
  Result<StreamEnd> stream(const Request& request, const StreamCallbacks& callbacks,
                           std::stop_token stop = {}) const;

  // Sends `request` and collects the whole body. A stop request gives the error "request
  // cancelled".
  Result<Response> fetch(const Request& request, std::stop_token stop = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  ClientOptions options_;
};

}  // namespace vesk::http
