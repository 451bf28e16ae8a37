// The application server: its entry, and the two transports (lines on the standard streams,
// and HTTP on the loopback interface).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::serve {

namespace web {
struct Routes;
}

inline constexpr std::uint16_t kDefaultPort = 8791;

// What `vesk serve --help` prints.
inline constexpr std::string_view kUsage =
    R"(Usage: vesk serve [--stdio] [--port <n>]

Runs the application server: JSON-RPC (POST /rpc), the event stream (GET /events), the files
API and OpenAI-compatible routes under /v1, on 127.0.0.1. Every route but /health and /healthz
asks for the token the server writes to ~/.vesk/serve/token-<port>.

Options:
      --stdio       JSON-RPC over standard input and output instead, one request per line
      --port <n>    Listen on port n (default 8791; 0 lets the system pick one)
  -h, --help        Show this help text
)";

namespace http {

// "{h}h {m}m", "{m}m {s}s" or "{s}s".
std::string format_uptime(std::uint64_t seconds);
// Whether a request with these Host and Origin headers may reach the routes of a server on
// `port`: the host must be 127.0.0.1:{port} or localhost:{port}, and an origin, when sent, one
// of those two under http. Anything else is another site's page reaching in.
bool allowed_peer(std::string_view host, std::optional<std::string_view> origin,
                  std::uint16_t port);
// Answers every method but `allowed` on `path` (a route pattern) with 405 and its Allow header.
void not_allowed(web::Routes& routes, const std::string& path, const std::string& allowed);
// The routes any local account may reach without the token.
bool open_route(std::string_view path);
// The routes with the peer check and the token check (`token` in an Authorization Bearer
// header) in front of them, for a server on `port`.
web::Routes router(std::uint16_t port, std::string token);

}  // namespace http

namespace stdio {
// One request per line of `in_fd`, one reply per line on `out_fd`, until the end of input.
Result<void> run(int in_fd, int out_fd);
}  // namespace stdio

// Creates the state, then serves over the standard streams (`use_stdio`) or on
// 127.0.0.1:{port}, writing the listening line to `err` first.
Result<void> run(config::LoadedConfig loaded, std::uint16_t port, bool use_stdio,
                 std::ostream& err);

}  // namespace vesk::serve
