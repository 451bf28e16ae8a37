// The application server: its process-wide state, the JSON-RPC request and reply records, the
// method dispatch, and the two transports (HTTP on the loopback interface, and lines on the
// standard streams).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace httplib {
class Server;
}

namespace vesk::serve {

inline constexpr std::uint16_t kDefaultPort = 8791;
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;

struct RpcRequest {
  nlohmann::json id;  // null when the request has none
  std::string method;
  nlohmann::json params;
};

struct RpcError {
  int code = 0;
  std::string message;
};

struct RpcResponse {
  nlohmann::json id;
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;

  static RpcResponse ok(nlohmann::json id, nlohmann::json result);
  static RpcResponse fail(nlohmann::json id, int code, std::string message);
  // {"error":{"code":..,"message":..},"id":..} or {"id":..,"result":..}, compact.
  std::string to_json() const;
};

// The request record of one JSON text, or the reader's message.
std::expected<RpcRequest, std::string> parse_request(std::string_view text);

namespace core {

// A bounded broadcast of server events to the subscribers of GET /events; a subscriber that
// falls more than `capacity` events behind loses the oldest.
class EventBus {
 public:
  explicit EventBus(std::size_t capacity) : capacity_(capacity) {}
  void publish(nlohmann::json event);
  std::size_t capacity() const { return capacity_; }
  std::uint64_t published() const;

 private:
  mutable std::mutex mutex_;
  std::deque<nlohmann::json> recent_;
  std::uint64_t published_ = 0;
  std::size_t capacity_;
};

struct State {
  explicit State(config::LoadedConfig loaded) : loaded(std::move(loaded)) {}
  config::LoadedConfig loaded;
  EventBus events{256};
  // Client turns waiting to run, in arrival order.
  std::mutex queue_mutex;
  std::deque<RpcRequest> queue;
  std::atomic<std::uint64_t> turns{0};
};

// Creates the process-wide state; a later call replaces it.
void init(config::LoadedConfig loaded);
// The state made by init(); null before.
State* state();

}  // namespace core

namespace dispatch {

using Method = std::function<RpcResponse(const RpcRequest&)>;
// Registers (or replaces) the handler of a method name.
void register_method(std::string name, Method m);
// The handler's reply, or the -32601 reply "method not found: {}". Never fails otherwise.
RpcResponse dispatch(const RpcRequest& req);

}  // namespace dispatch

namespace http {

// Whether a request with these Host and Origin headers may reach the routes of a server on
// `port`: the host must be 127.0.0.1:{port} or localhost:{port}, and an origin, when sent, one
// of those two under http. Anything else is another site's page reaching in.
bool allowed_peer(std::string_view host, std::optional<std::string_view> origin,
                  std::uint16_t port);
// Installs the routes and the peer check on `server` for a server on `port`.
void router(httplib::Server& server, core::State& state, std::uint16_t port);

}  // namespace http

namespace stdio {
// One request per line of `in_fd`, one reply per line on `out_fd`, until the end of input.
Result<void> run(int in_fd, int out_fd);
}  // namespace stdio

// Creates the state, then serves over the standard streams (`use_stdio`) or on
// 127.0.0.1:{port}, writing the listening line to `err` first.
Result<void> run(config::LoadedConfig loaded, std::uint16_t port, bool use_stdio,
                 std::ostream& err);

}  // namespace vesk::serve
