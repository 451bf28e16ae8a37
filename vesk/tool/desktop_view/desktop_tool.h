// What the five tools addressed to the Vesk Desktop application share: they are listed and
// callable but declare themselves not implemented, so they are never offered to the model;
// a call checks its arguments and acknowledges the request in one line.
#pragma once

#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::desktop_tool {

struct Property {
  std::string_view name;
  std::string_view description;
  bool required = false;
  // The allowed values, in order; none means any string.
  std::vector<std::string_view> allowed;
};

// {"type": "object", "properties": {...}, "required": [...]}, every property a string.
nlohmann::json object_schema(std::initializer_list<Property> properties);

// The string under `key`, or `fallback` when it is missing or not a string.
std::string optional_str(const nlohmann::json& input, std::string_view key,
                         std::string_view fallback);

class DesktopTool : public Tool {
 public:
  bool implemented() const override { return false; }
};

}  // namespace vesk::tool::desktop_tool

namespace vesk::tool::desktop_view {
std::unique_ptr<Tool> factory();
}
namespace vesk::tool::desktop_goto_address {
std::unique_ptr<Tool> factory();
}
namespace vesk::tool::desktop_open_binary {
std::unique_ptr<Tool> factory();
}
namespace vesk::tool::desktop_show_xrefs {
std::unique_ptr<Tool> factory();
}
namespace vesk::tool::desktop_decompile_function {
std::unique_ptr<Tool> factory();
}
