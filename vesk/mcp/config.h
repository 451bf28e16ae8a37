// The per-user list of MCP servers, ~/.vesk/mcp.toml: its records, reading, writing and the
// small editing operations behind the `/mcp` commands. Errors are plain message texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::mcp {

enum class ScopeDefault { Allow, Deny };

// "Allow" / "Deny", as the scope display shows it.
const char* display(ScopeDefault s);

// One configured server, fields in their declared (and written) order.
struct McpServerConfig {
  std::string command;
  std::vector<std::string> args;
  bool enabled = true;
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::optional<std::string> auth_token;       // a secret: never shown
  std::map<std::string, std::string> headers;  // values may be secrets: only names are shown
  std::optional<std::uint64_t> timeout_secs;
  std::map<std::string, std::uint64_t> tool_timeouts;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  ScopeDefault default_scope = ScopeDefault::Allow;

  bool operator==(const McpServerConfig&) const = default;
};

using Servers = std::map<std::string, McpServerConfig>;

// The whole file.
struct McpToml {
  Servers servers;
};

template <class T>
using Res = std::expected<T, std::string>;

// Parses the file's text; `path` only names the file in the message ("parse {}: {}").
Res<McpToml> parse_mcp_toml(const std::string& text, const std::filesystem::path& path);
// The text save_servers writes; fails on a value the format cannot hold.
Res<std::string> render_mcp_toml(const McpToml& doc);

std::optional<std::filesystem::path> config_path();
Servers load_servers();
Servers load_servers_from(const std::filesystem::path& path);
Res<Servers> load_all_servers_from(const std::filesystem::path& path);
// The file holds tokens: it is replaced atomically and left readable by its owner alone.
Res<void> save_servers(const std::filesystem::path& path, const Servers& servers);

Res<std::filesystem::path> add_server(const std::string& name, McpServerConfig cfg);
Res<std::pair<std::filesystem::path, bool>> remove_server(const std::string& name);
Res<std::pair<std::filesystem::path, bool>> set_enabled(const std::string& name, bool enabled);
Res<std::pair<std::filesystem::path, bool>> set_scope(const std::string& server,
                                                      const std::string& pattern, bool allow);

}  // namespace vesk::mcp
