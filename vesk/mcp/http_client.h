// The HTTP transport: each JSON-RPC message is one POST to the server's URL; the answer is one
// JSON object or an event stream holding it. The client keeps the server's session id.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/mcp/stdio_client.h"
#include "vesk/util/http/client.h"

namespace vesk::mcp {

std::vector<std::string> data_events(const std::string& body);
Res<Json> sse_response(const std::string& body, std::int32_t id);

// Configured headers plus "Authorization: Bearer {token}" unless one is configured.
std::map<std::string, std::string> auth_headers(const McpServerConfig& cfg);
std::optional<std::string> auth_conflicts(const McpServerConfig& cfg);
std::vector<std::string> auth_diagnostics(const McpServerConfig& cfg);
Res<void> refresh_oauth_token();

// "404 Not Found"
std::string status_text(long status);

class HttpMcpClient {
 public:
  static Res<std::unique_ptr<HttpMcpClient>> connect(const McpServerConfig& cfg);

  Res<void> initialize();
  Res<Json> send_request(std::int32_t id, const std::string& method, const Json& params,
                         std::optional<std::chrono::milliseconds> timeout);
  Res<Json> request(const std::string& method, const Json& params) {
    return send_request(next_id_.fetch_add(1), method, params, std::nullopt);
  }
  Res<Json> request_timed(const std::string& method, const Json& params,
                          std::optional<std::chrono::milliseconds> timeout) {
    return send_request(next_id_.fetch_add(1), method, params, timeout);
  }

  // True once the server no longer knows our session (it answered 404, or 400 naming the
  // session, to a request that carried the id): a new session is opened for the request.
  bool session_lost() const { return session_lost_.load(); }
  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  HttpMcpClient() = default;
  http::Headers request_headers() const;

  std::string url_;
  http::Headers headers_;
  std::optional<http::Client> client_;
  std::optional<std::string> session_id_;
  std::optional<std::string> protocol_;
  std::atomic<std::int32_t> next_id_{1};
  std::atomic<bool> session_lost_{false};
};

}  // namespace vesk::mcp
