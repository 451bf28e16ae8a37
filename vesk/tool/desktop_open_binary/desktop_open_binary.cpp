// desktop_open_binary: open a binary in the desktop application's workspace.
#include <fmt/format.h>

#include "vesk/tool/desktop_view/desktop_tool.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::desktop_open_binary {
namespace {
using nlohmann::json;

class DesktopOpenBinaryTool final : public desktop_tool::DesktopTool {
 public:
  std::string_view name() const override { return "desktop_open_binary"; }
  std::string_view description() const override {
    return "Open a binary file in Vesk Desktop's reverse engineering workspace.";
  }
  json input_schema() const override {
    return desktop_tool::object_schema(
        {{"path", "Absolute or workspace-relative binary path.", true, {}}});
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto path = helpers::get_str(input, "path");
    if (!path) return ToolOutput::err(path.error().display());
    return ToolOutput::ok(fmt::format("desktop binary open requested: {}", *path));
  }
};

const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<DesktopOpenBinaryTool>(); }

}  // namespace vesk::tool::desktop_open_binary
