// "initialize", "ping" and "methods.list".
#include "vesk/serve/envelope.h"

namespace vesk::serve::methods::core {
namespace {

using nlohmann::json;

std::expected<json, RpcError> initialize(json) {
  return json{{"build", "unknown"},
              {"protocol", "vesk-native-1"},
              {"server", "vesk serve"},
              {"version", "0.1.0"}};
}

std::expected<json, RpcError> ping(json) { return json("pong"); }

std::expected<json, RpcError> methods_list(json) { return json{{"methods", method::names()}}; }

const method::MethodDescriptor kInitialize{"initialize", initialize};
const method::MethodDescriptor kPing{"ping", ping};
const method::MethodDescriptor kMethodsList{"methods.list", methods_list};
const method::MethodRegistration r1(kInitialize), r2(kPing), r3(kMethodsList);

}  // namespace
}  // namespace vesk::serve::methods::core
