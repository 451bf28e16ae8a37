// Static registration of tools and dynamic tool contributors, and the per-owner Registry of live
// tool instances built from them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool {

// The registration record of one built-in tool type.
struct ToolDescriptor {
  std::unique_ptr<Tool> (*factory)();
};

// The registration record of a source of tools known only at run time (MCP proxies).
struct DynamicToolContributor {
  std::vector<std::unique_ptr<Tool>> (*contribute)();
};

// Registration happens in static initialisers, before main: a namespace-scope
//   static const vesk::tool::ToolRegistration kReg{{&factory}};
// beside the tool. An object file that nothing else references is left out of a static
// library's link, so a tool module must be linked whole (or referenced) by the program.
struct ToolRegistration {
  explicit ToolRegistration(ToolDescriptor d);
};
struct ContributorRegistration {
  explicit ContributorRegistration(DynamicToolContributor c);
};

// Snapshots of the registration lists.
std::vector<ToolDescriptor> descriptors();
std::vector<DynamicToolContributor> contributors();

class Registry {
 public:
  // Built-in tools in the program's fixed tool order (tools not in that order follow in
  // registration order), then each contributor's tools in the order it returns them. No
  // de-duplication: a later tool with a taken name is never found.
  Registry();
  // A registry over exactly these tools, in this order (the engine's tests build their own).
  explicit Registry(std::vector<std::unique_ptr<Tool>> tools) : tools_(std::move(tools)) {}

  Registry(Registry&&) noexcept = default;
  Registry& operator=(Registry&&) noexcept = default;

  // First tool whose name or one of whose aliases equals `name` byte for byte.
  const Tool* find(std::string_view name) const;
  // First tool whose name equals `name`; aliases are not consulted.
  const Tool* find_exact(std::string_view name) const;
  // Tools whose lower-cased name, alias or search hint contains the lower-cased query.
  std::vector<const Tool*> search(std::string_view query) const;
  std::vector<const Tool*> read_only() const;

  std::span<const std::unique_ptr<Tool>> tools() const { return tools_; }

 private:
  std::vector<std::unique_ptr<Tool>> tools_;
};

}  // namespace vesk::tool
