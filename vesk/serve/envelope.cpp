// The envelope's reader and writer, the method registry and the dispatch.
#include "vesk/serve/envelope.h"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::serve {

using body::compact;
using nlohmann::json;

// Reads a request from JSON text, finds its method by name in a process-wide list, and wraps the
// handler's value or error in a reply carrying the request's id. Static registration objects fill
// the list through their constructors. The list has no lock, so registration must not overlap with
// lookups on other threads.
RpcResponse RpcResponse::ok(json id, json result) {
  RpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

RpcResponse RpcResponse::err(json id, std::int64_t code, std::string message) {
  RpcResponse r;
  r.id = std::move(id);
  r.error = RpcError{code, std::move(message)};
  return r;
}

std::string RpcResponse::to_json() const {
  // A declared layout, so written member by member rather than as a (sorted) object.
  std::string s = "{\"id\":" + compact(id);
  // Tests presence, not value: a handler that returns JSON null still yields "result":null.
  if (result) s += ",\"result\":" + compact(*result);
  if (error)
    s += ",\"error\":{\"code\":" + std::to_string(error->code) +
         ",\"message\":" + compact(json(error->message)) + "}";
  s += '}';
  return s;
}

std::expected<RpcRequest, std::string> parse_request(std::string_view text) {
  auto r = body::read<RpcRequest>(text);
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

namespace method {
namespace {

// Built on first call, so static initialisers in other source files can register whatever order
// they run in.
std::vector<const MethodDescriptor*>& registry() {
  static std::vector<const MethodDescriptor*> all;
  return all;
}

}  // namespace

// Keeps only the address, so the descriptor must outlive every later lookup.
MethodRegistration::MethodRegistration(const MethodDescriptor& d) { registry().push_back(&d); }

// Linear scan in registration order; with duplicate names the first one registered answers.
const MethodDescriptor* find(std::string_view name) {
  for (const MethodDescriptor* d : registry())
    if (name == d->name) return d;
  return nullptr;
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const MethodDescriptor* d : registry()) out.emplace_back(d->name);
  std::sort(out.begin(), out.end());
  return out;
}

// Null or array params get the same error as a missing or non-string member; an empty string is
// accepted.
std::expected<std::string, RpcError> str_param(const json& params, std::string_view name) {
  if (params.is_object()) {
    if (auto it = params.find(name); it != params.end() && it->is_string())
      return it->get<std::string>();
  }
  return std::unexpected(RpcError{kInvalidParams, fmt::format("missing string param: {}", name)});
}

}  // namespace method

namespace dispatch {

RpcResponse dispatch(RpcRequest req) {
  const method::MethodDescriptor* d = method::find(req.method);
  if (d == nullptr)
    return RpcResponse::err(std::move(req.id), kMethodNotFound,
                            fmt::format("method not found: {}", req.method));
  // Only params is moved out here, so req.id is still whole for either reply below.
  auto out = d->handler(std::move(req.params));
  if (!out) return RpcResponse::err(std::move(req.id), out.error().code, out.error().message);
  return RpcResponse::ok(std::move(req.id), std::move(*out));
}

}  // namespace dispatch
}  // namespace vesk::serve
