// desktop_view: switch the desktop application to one of its inspector views.
#include <fmt/format.h>

#include "vesk/tool/desktop_view/desktop_tool.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::desktop_view {
namespace {
using nlohmann::json;

class DesktopViewTool final : public desktop_tool::DesktopTool {
 public:
  std::string_view name() const override { return "desktop_view"; }
  std::string_view description() const override {
    return "Switch Vesk Desktop to an inspector view. Views: hex, disasm, decompiler, graph, "
           "diff, strings, artifacts, patches.";
  }
  json input_schema() const override {
    return desktop_tool::object_schema(
        {{"view",
          "Vesk Desktop view to show.",
          true,
          {"hex", "disasm", "decompiler", "graph", "diff", "strings", "artifacts", "patches"}}});
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto view = helpers::get_str(input, "view");
    if (!view) return ToolOutput::err(view.error().display());
    return ToolOutput::ok(fmt::format("desktop view requested: {}", *view));
  }
};

const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<DesktopViewTool>(); }

}  // namespace vesk::tool::desktop_view
