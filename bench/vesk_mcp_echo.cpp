// Round trips of the `echo` tool of the reference "everything" MCP server over stdio: through
// our client and through the MCP SDK's client, each on its own server process, side by side.
//   vesk_mcp_echo [calls]        (default 2000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "vesk/mcp/stdio_client.h"
#include "vesk/util/rt/process.h"

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string ref = std::string(QETA_SOURCE_DIR) + "/tests/ref";
  const std::string server =
      ref + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

  vesk::mcp::McpServerConfig cfg;
  cfg.command = "node";
  cfg.args = {server, "stdio"};
  auto client = vesk::mcp::McpClient::spawn_stdio(cfg);
  if (!client || !(*client)->initialize()) {
    std::fprintf(stderr, "our client could not start the server\n");
    return 1;
  }
  auto call = [&](const std::string& m) {
    return (*client)->request("tools/call", {{"arguments", {{"message", m}}}, {"name", "echo"}});
  };
  (void)call("warm");
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!call("m" + std::to_string(i))) {
      std::fprintf(stderr, "call %d failed\n", i);
      return 1;
    }
  }
  const double ours =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;

  vesk::rt::Command sdk;
  sdk.argv = {"node", ref + "/mcp_sdk_client.mjs", "echo", std::to_string(n), "node", server,
              "stdio"};
  auto out = vesk::rt::run(sdk);
  if (!out || !out->status.success()) {
    std::fprintf(stderr, "SDK client failed: %s\n", out ? out->err.c_str() : "spawn");
    return 1;
  }
  const double theirs = nlohmann::json::parse(out->out)["ns_per_call"].get<double>();
  std::printf("echo round trip over stdio, %d calls\n", n);
  std::printf("  vesk client   %8.1f us/call\n", ours / 1000);
  std::printf("  SDK client    %8.1f us/call\n", theirs / 1000);
  return 0;
}
