// desktop_show_xrefs: show the callers and cross-references of an address in the desktop
// application.
#include <fmt/format.h>

#include "vesk/tool/desktop_view/desktop_tool.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::desktop_show_xrefs {
namespace {
using nlohmann::json;

class DesktopShowXrefsTool final : public desktop_tool::DesktopTool {
 public:
  std::string_view name() const override { return "desktop_show_xrefs"; }
  std::string_view description() const override {
    return "Show callers and data/code cross-references for an address in Vesk Desktop. Use "
           "this for requests like 'show xrefs for 0x...' instead of grep.";
  }
  json input_schema() const override {
    return desktop_tool::object_schema(
        {{"address", "Target address, for example 0x100003f40 or 112.", true, {}}});
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto address = helpers::get_str(input, "address");
    if (!address) return ToolOutput::err(address.error().display());
    return ToolOutput::ok(fmt::format("desktop xrefs requested for {}", *address));
  }
};

const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<DesktopShowXrefsTool>(); }

}  // namespace vesk::tool::desktop_show_xrefs
