/*
 * Wraps the tools listed by the MCP client as Tool objects and forwards their calls to the
 * servers. The contributor registration hands discovered_tools to the registry. Each proxy keeps
 * the cleaned name for the model beside the original server and tool names for the call, so the
 * renaming never has to be reversed.
 */
#include "vesk/tool/mcp/proxy.h"

#include <chrono>

#include "vesk/tool/registry.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::tool::mcp {

namespace {

constexpr std::size_t kMaxName = 64;

bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

const ContributorRegistration kContributor{{&discovered_tools}};

}  // namespace

std::string offered_name(const std::string& server, const std::string& tool) {
  std::string n = vesk::mcp::inventory_name(server, tool);
  for (char& c : n)
    if (!name_char(static_cast<unsigned char>(c))) c = '_';
  if (n.size() > kMaxName) n.resize(kMaxName);
  return n;
}

// name_ is declared first and so initialised first; offered_name must read the server and tool
// names before they are moved out.
McpProxyTool::McpProxyTool(vesk::mcp::McpToolSpec spec)
    : name_(offered_name(spec.server, spec.name)),
      server_(std::move(spec.server)),
      tool_(std::move(spec.name)),
      description_(std::move(spec.description)),
      input_schema_(std::move(spec.input_schema)) {}

ToolOutput McpProxyTool::call(nlohmann::json input, const std::filesystem::path& cwd,
                              std::stop_token stop) const {
  (void)cwd;
  // The exchange holds the manager's lock and waits on the server: blocking work. An abandoned
  // turn stops waiting; the job runs to its end and its result is dropped.
  auto job = rt::spawn_blocking([server = server_, tool = tool_, args = std::move(input)] {
    return vesk::mcp::call_tool(server, tool, args);
  });
  // Polling notices a cancelled turn within about 50 ms.
  while (!job.wait_for(std::chrono::milliseconds(50))) {
    if (stop.stop_requested()) {
      job.detach();
      return ToolOutput::err("MCP task failed: task was cancelled");
    }
  }
  auto r = job.join();
  // The outer error means the job failed, the inner one that the MCP call did.
  if (!r) return ToolOutput::err("MCP task failed: " + r.error().message);
  if (!*r) return ToolOutput::err(r->error());
  return ToolOutput::ok(std::move(**r));
}

std::vector<std::unique_ptr<Tool>> discovered_tools() {
  std::vector<std::unique_ptr<Tool>> out;
  for (auto& spec : vesk::mcp::list_tool_specs())
    out.push_back(std::make_unique<McpProxyTool>(std::move(spec)));
  return out;
}

}  // namespace vesk::tool::mcp
