// The `/mcp` slash command: manage ~/.vesk/mcp.toml and the live servers. The session's command
// registry binds it under the name below.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "vesk/mcp/config.h"

namespace vesk::mcp {

inline constexpr const char* kMcpCommandName = "/mcp";
inline constexpr const char* kMcpCommandDescription =
    "Manage MCP servers (list/add/remove/test/auth/refresh/restart/enable/disable)";

// Runs `/mcp {args}`, writing its lines (with their colours) to `out`. Only "auth" with a name
// and a token can fail; the error text is for the dispatcher to report.
Res<void> run_mcp_command(std::string_view args, std::ostream& out);

}  // namespace vesk::mcp
