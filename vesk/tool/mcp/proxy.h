// The tools of the configured MCP servers, offered to the model as proxies that forward each
// call to the MCP client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vesk/mcp/manager.h"
#include "vesk/tool/tool.h"

namespace vesk::tool::mcp {

// The name a tool is offered under: "mcp__{server}__{tool}" when that is a valid tool name
// (letters, digits, "_" and "-", at most 64 bytes); otherwise every other byte becomes "_" and
// the name is cut to 64 bytes. Providers refuse a whole request over one bad name.
std::string offered_name(const std::string& server, const std::string& tool);

class McpProxyTool final : public Tool {
 public:
  explicit McpProxyTool(vesk::mcp::McpToolSpec spec);

  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json input_schema() const override { return input_schema_; }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& cwd,
                  std::stop_token stop) const override;

  const std::string& server() const { return server_; }
  const std::string& tool() const { return tool_; }

 private:
  std::string name_;
  std::string server_;
  std::string tool_;
  std::string description_;
  nlohmann::json input_schema_;
};

std::vector<std::unique_ptr<Tool>> discovered_tools();

}  // namespace vesk::tool::mcp
