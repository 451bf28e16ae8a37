#include "vesk/tool/desktop_view/desktop_tool.h"

namespace vesk::tool::desktop_tool {
using nlohmann::json;

json object_schema(std::initializer_list<Property> properties) {
  json props = json::object();
  json required = json::array();
  for (const Property& p : properties) {
    json entry = {{"type", "string"}, {"description", p.description}};
    if (!p.allowed.empty()) entry["enum"] = p.allowed;
    props[std::string(p.name)] = std::move(entry);
    if (p.required) required.push_back(p.name);
  }
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
}

std::string optional_str(const json& input, std::string_view key, std::string_view fallback) {
  if (input.is_object()) {
    auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

}  // namespace vesk::tool::desktop_tool
