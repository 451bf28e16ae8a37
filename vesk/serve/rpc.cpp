// The JSON-RPC records, the process-wide state and the method table.
#include <fmt/format.h>

#include <map>

#include "vesk/serve/serve.h"

namespace vesk::serve {

using nlohmann::json;

RpcResponse RpcResponse::ok(json id, json result) {
  RpcResponse r;
  r.id = std::move(id);
  r.result = std::move(result);
  return r;
}

RpcResponse RpcResponse::fail(json id, int code, std::string message) {
  RpcResponse r;
  r.id = std::move(id);
  r.error = RpcError{code, std::move(message)};
  return r;
}

// The id is written in every reply, while result and error appear only when set.
std::string RpcResponse::to_json() const {
  json j = json::object();
  j["id"] = id;
  if (result) j["result"] = *result;
  if (error) j["error"] = {{"code", error->code}, {"message", error->message}};
  // With the default handler dump throws on invalid UTF-8; replace substitutes U+FFFD, so a reply
  // can still be sent.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// nlohmann's messages open with "[json.exception.parse_error.101] "; the reader's own words
// follow it.
std::string reader_message(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    // A message without the closing "] " is kept whole.
    if (auto close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

}  // namespace

// Only method is required and type-checked; id and params are taken as any JSON value and keep
// their defaults when absent.
std::expected<RpcRequest, std::string> parse_request(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(reader_message(e));
  }
  if (!j.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected an RpcRequest object", j.type_name()));
  RpcRequest r;
  if (auto it = j.find("id"); it != j.end()) r.id = *it;
  if (auto it = j.find("params"); it != j.end()) r.params = *it;
  auto m = j.find("method");
  if (m == j.end()) return std::unexpected("missing field `method`");
  if (!m->is_string())
    return std::unexpected(
        fmt::format("invalid type: {}, expected a string for `method`", m->type_name()));
  r.method = m->get<std::string>();
  return r;
}

namespace core {

// The oldest events go once capacity_ is exceeded, but published_ still counts them, so it can be
// larger than the number kept.
void EventBus::publish(json event) {
  std::lock_guard lock(mutex_);
  recent_.push_back(std::move(event));
  while (recent_.size() > capacity_) recent_.pop_front();
  ++published_;
}

std::uint64_t EventBus::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

namespace {
std::unique_ptr<State>& slot() {
  static std::unique_ptr<State> s;
  return s;
}
}  // namespace

// state() is null until this runs. A second call destroys the previous State, so pointers obtained
// earlier must not outlive it.
void init(config::LoadedConfig loaded) { slot() = std::make_unique<State>(std::move(loaded)); }
State* state() { return slot().get(); }

}  // namespace core

namespace dispatch {
namespace {
struct Table {
  std::mutex mutex;
  std::map<std::string, Method, std::less<>> methods;
};
Table& table() {
  static Table t;
  return t;
}
}  // namespace

// Registering a name again replaces its earlier handler.
void register_method(std::string name, Method m) {
  std::lock_guard lock(table().mutex);
  table().methods[std::move(name)] = std::move(m);
}

RpcResponse dispatch(const RpcRequest& req) {
  Method m;
  {
    // The handler is copied under the lock and called after it is released, so a handler may
    // itself register or dispatch without deadlocking on this mutex.
    std::lock_guard lock(table().mutex);
    if (auto it = table().methods.find(req.method); it != table().methods.end()) m = it->second;
  }
  // An unknown name leaves m empty, and so does a name registered with an empty Method; both get
  // the same error.
  if (!m)
    return RpcResponse::fail(req.id, kMethodNotFound,
                             fmt::format("method not found: {}", req.method));
  return m(req);
}

}  // namespace dispatch
}  // namespace vesk::serve
