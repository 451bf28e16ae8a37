// The pane-start request goes out through the orchestrator's broadcast.
#include "vesk/tool/zorbel_pane/zorbel_pane.h"

#include "vesk/orchestrator/orchestrator.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::zorbel_pane {
namespace {
using nlohmann::json;
namespace orch = repl::commands::orchestrator;

// Holds no state. call() checks the arguments first, then the mode, and leaves judging the pane
// and provider names to dispatch_pane_start. The enum lists in the schema tell the caller what to
// send; call() does not consult them.
class ZorbelPaneTool final : public Tool {
 public:
  std::string_view name() const override { return "zorbel_pane"; }
  std::string_view description() const override {
    return "Start a provider in a Zorbel workspace pane. Requires orchestrator mode (vesk "
           "--orchestrator or /orchestrator). Targets: top_left, top_right, bottom_left, "
           "bottom_right. Providers: shell, zsh, claude, codex, openai, vesk, kilo.";
  }
  json input_schema() const override {
    return {
        {"type", "object"},
        {"required", json::array({"target", "provider"})},
        {"properties",
         {{"target",
           {{"type", "string"},
            {"enum", json::array({"top_left", "top_right", "bottom_left", "bottom_right"})},
            {"description", "Which pane to start"}}},
          {"provider",
           {{"type", "string"},
            {"enum", json::array({"shell", "zsh", "claude", "codex", "openai", "vesk", "kilo"})},
            {"description", "Provider to launch in the pane"}}}}}};
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    // Read before the provider, so when both are bad the error names the target.
    auto target = helpers::get_str(input, "target");
    if (!target) return ToolOutput::err(target.error().display());
    auto provider = helpers::get_str(input, "provider");
    if (!provider) return ToolOutput::err(provider.error().display());
    // Comes after the argument checks, so a malformed call is reported as such even while the mode
    // is off.
    if (!orch::is_active())
      return ToolOutput::err(
          "Orchestrator not active. Run /orchestrator first, or start vesk with --orchestrator.");
    // The text is passed on unchanged in both cases; the flag alone decides whether it becomes an
    // error.
    auto [is_error, text] = orch::dispatch_pane_start(*target, *provider);
    return is_error ? ToolOutput::err(std::move(text)) : ToolOutput::ok(std::move(text));
  }
};

// Can take the factory's address ahead of its definition because the header declares it.
const ToolRegistration kRegistration{{&factory}};
}  // namespace

// Stands outside the unnamed namespace so that it defines the function the header declares.
std::unique_ptr<Tool> factory() { return std::make_unique<ZorbelPaneTool>(); }

}  // namespace vesk::tool::zorbel_pane
