// "tools.list": every tool of a registry built afresh, contributors asked anew.
#include "vesk/serve/envelope.h"
#include "vesk/tool/registry.h"

namespace vesk::serve::methods::tools {
namespace {

using nlohmann::json;

std::expected<json, RpcError> tools_list(json) {
  const tool::Registry registry;
  json list = json::array();
  for (const auto& t : registry.tools())
    list.push_back(
        {{"description", std::string(t->description())}, {"name", std::string(t->name())}});
  return json{{"tools", std::move(list)}};
}

const method::MethodDescriptor kToolsList{"tools.list", tools_list};
const method::MethodRegistration r1(kToolsList);

}  // namespace
}  // namespace vesk::serve::methods::tools
