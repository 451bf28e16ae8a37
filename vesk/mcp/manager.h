// The process-wide registry of configured MCP servers behind one lock: lazy starts, the
// three-failure rule, tool listing with the schemas kept for the argument check, the lifecycle
// operations of `/mcp`, and the tool call itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vesk/mcp/config.h"
#include "vesk/mcp/http_client.h"
#include "vesk/mcp/stdio_client.h"

namespace vesk::mcp {

struct McpState {
  enum class Kind { Idle, Starting, Ready, Failed };
  Kind kind = Kind::Idle;
  std::string message;  // Failed only
};

class McpTransport {
 public:
  static Res<McpTransport> connect(const McpServerConfig& cfg);
  Res<void> initialize();
  // `tools/list` and other set-up requests; bounded over stdio as over HTTP.
  Res<Json> request(const std::string& method, const Json& params);
  // `tools/call` under the call's bound. The flag is true when the watchdog ended the call.
  std::pair<Res<Json>, bool> request_timed(const Json& params,
                                           std::optional<std::chrono::seconds> timeout);
  // The server is gone (its stream closed) or forgot our session: the transport is useless.
  bool broken() const;

  McpClient* stdio() const {
    auto* p = std::get_if<std::unique_ptr<McpClient>>(&v_);
    return p ? p->get() : nullptr;
  }
  HttpMcpClient* http() const {
    auto* p = std::get_if<std::unique_ptr<HttpMcpClient>>(&v_);
    return p ? p->get() : nullptr;
  }

 private:
  std::variant<std::unique_ptr<McpClient>, std::unique_ptr<HttpMcpClient>> v_;
};

struct McpInstance {
  McpServerConfig config;
  std::optional<McpTransport> transport;
  std::string name;
  McpState state;
  std::uint32_t restarts = 0;
  // The user was told this server is not available; told again only after it listed again.
  bool failure_reported = false;

  Res<McpTransport*> ensure_started();
  void fail(const std::string& message);
};

struct McpToolSpec {
  std::string server;
  std::string name;
  std::string description;
  Json input_schema;
};

struct McpManager {
  std::map<std::string, McpInstance> instances;
  std::map<std::string, std::map<std::string, Json>> schemas;

  explicit McpManager(const Servers& servers);
  Res<McpInstance*> instance(const std::string& name);
};

struct RefreshReport {
  std::vector<std::string> added, removed;
  std::size_t total = 0;

  static RefreshReport diff(const std::vector<std::string>& before,
                            const std::vector<std::string>& after);
  bool changed() const { return !added.empty() || !removed.empty(); }
  std::string text() const;
};

// "mcp__{server}__{tool}", as the names are.
std::string inventory_name(const std::string& server, const std::string& tool);

// The global manager: created from `load_servers` on first use, then fixed.
std::vector<McpToolSpec> list_tool_specs();
void collect_specs(McpManager& m, const std::string& server, const Json& tools,
                   std::vector<McpToolSpec>& out);
Res<std::string> call_tool(const std::string& server, const std::string& tool, const Json& args);
Res<RefreshReport> refresh(const std::string& server);
Res<void> restart(const std::string& server);
Res<Json> test_server(const std::string& server);
Res<bool> server_exists(const std::string& server);
// A copy of an instance's state and failure count, for diagnostics and tests.
std::optional<std::pair<McpState, std::uint32_t>> instance_state(const std::string& server);

// Ends every started server (input closed, a short wait, then the group killed and reaped).
// Called on the program's way out; the manager stays usable and starts servers again on need.
void shutdown_servers();
// Throws the manager away so the next use reads mcp.toml afresh. For tests, which change the
// file between cases inside one process.
void reset_manager_for_tests();

// The argument check and the scope, time-out and result rules of one call.
std::optional<std::string> decide(const McpServerConfig& cfg, const std::string& tool);
bool matches(const std::string& pattern, const std::string& tool);
std::optional<std::string> check_arguments(McpManager& m, const std::string& server,
                                           const std::string& tool, const Json& args);
std::optional<std::string> validate_args(const Json& schema, const Json& args);
bool type_matches(const std::string& type, const Json& value);
// "Number(2)", "String(\"a\")", ...
std::string enum_notation(const Json& v);
std::optional<std::chrono::seconds> resolve(const McpServerConfig& cfg, const std::string& tool);
Res<std::string> format_tool_result(const Json& result);

// Kills a process group when its deadline passes before the disarm.
class Watchdog {
 public:
  static Watchdog arm(std::uint32_t pid, std::chrono::seconds d);
  Watchdog(Watchdog&&) noexcept = default;
  Watchdog& operator=(Watchdog&&) noexcept = default;
  ~Watchdog() { disarm(); }
  // True when the deadline passed and the group was killed.
  bool disarm();

 private:
  struct Shared;
  Watchdog() = default;
  std::shared_ptr<Shared> s_;
};

}  // namespace vesk::mcp
