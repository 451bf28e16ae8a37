// desktop_decompile_function: ask the desktop application to decompile a function.
#include <fmt/format.h>

#include "vesk/tool/desktop_view/desktop_tool.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::desktop_decompile_function {
namespace {
using nlohmann::json;

class DesktopDecompileFunctionTool final : public desktop_tool::DesktopTool {
 public:
  std::string_view name() const override { return "desktop_decompile_function"; }
  std::string_view description() const override {
    return "Ask Vesk Desktop to decompile a function by address and show the decompiler view.";
  }
  json input_schema() const override {
    return desktop_tool::object_schema(
        {{"address", "Function start address, for example 0x100003f40.", true, {}},
         {"name", "Optional function label.", false, {}}});
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto address = helpers::get_str(input, "address");
    if (!address) return ToolOutput::err(address.error().display());
    const std::string label = desktop_tool::optional_str(input, "name", "function");
    return ToolOutput::ok(fmt::format("desktop decompile requested: {} at {}", label, *address));
  }
};

const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<DesktopDecompileFunctionTool>(); }

}  // namespace vesk::tool::desktop_decompile_function
