// desktop_goto_address: move one of the desktop application's views to an address.
#include <fmt/format.h>

#include "vesk/tool/desktop_view/desktop_tool.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::desktop_goto_address {
namespace {
using nlohmann::json;

class DesktopGotoAddressTool final : public desktop_tool::DesktopTool {
 public:
  std::string_view name() const override { return "desktop_goto_address"; }
  std::string_view description() const override {
    return "Navigate Vesk Desktop hex, disassembly, decompiler, or graph views to an address.";
  }
  json input_schema() const override {
    return desktop_tool::object_schema(
        {{"address", "Address to navigate to, for example 0x100003f40.", true, {}},
         {"view",
          "Optional target view. Defaults to disasm.",
          false,
          {"hex", "disasm", "decompiler", "graph"}}});
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto address = helpers::get_str(input, "address");
    if (!address) return ToolOutput::err(address.error().display());
    const std::string view = desktop_tool::optional_str(input, "view", "disasm");
    return ToolOutput::ok(fmt::format("desktop navigation requested: {} at {}", view, *address));
  }
};

const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<DesktopGotoAddressTool>(); }

}  // namespace vesk::tool::desktop_goto_address
