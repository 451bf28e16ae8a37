// The JSON-RPC request and reply records, the method registry its modules fill from static
// registrations, and the dispatch of one request.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/serve/body.h"
#include "vesk/util/record/record.h"

namespace vesk::serve {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInterrupted = -32001;

struct RpcRequest {
  nlohmann::json id;  // null when absent
  std::string method;
  nlohmann::json params;  // null when absent

  static void describe(record::Fields<RpcRequest>& f) {
    f.name("RpcRequest");
    f.field("id", &RpcRequest::id).or_default();
    f.field("method", &RpcRequest::method);
    f.field("params", &RpcRequest::params).or_default();
  }
};

struct RpcError {
  std::int64_t code = 0;
  std::string message;
};

struct RpcResponse {
  nlohmann::json id;
  std::optional<nlohmann::json> result;
  std::optional<RpcError> error;

  static RpcResponse ok(nlohmann::json id, nlohmann::json result);
  static RpcResponse err(nlohmann::json id, std::int64_t code, std::string message);
  // One compact object, members in the order id, result, error.
  std::string to_json() const;
};

// The request record of one JSON text, or the reader's message.
std::expected<RpcRequest, std::string> parse_request(std::string_view text);

namespace method {

using Handler = std::expected<nlohmann::json, RpcError> (*)(nlohmann::json params);

struct MethodDescriptor {
  const char* name;
  Handler handler;
};

// Files one method in the registry from a static initialiser.
struct MethodRegistration {
  explicit MethodRegistration(const MethodDescriptor& d);
};

const MethodDescriptor* find(std::string_view name);
// Every registered name in ascending byte order.
std::vector<std::string> names();
// The string member `name` of `params`, or -32602 "missing string param: {name}".
std::expected<std::string, RpcError> str_param(const nlohmann::json& params, std::string_view name);

}  // namespace method

namespace dispatch {
// The method's answer, or -32601 "method not found: {}". Never fails otherwise.
RpcResponse dispatch(RpcRequest req);
}  // namespace dispatch

}  // namespace vesk::serve
