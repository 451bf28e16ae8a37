// The stdio transport: one MCP server as a child process, JSON-RPC over its standard streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vesk/mcp/config.h"
#include "vesk/util/rt/process.h"

namespace vesk::mcp {

using Json = nlohmann::json;

inline constexpr const char* kProtocolVersion = "2025-06-18";
inline constexpr const char* kClosedStream =
    "MCP server closed the stream (process died or was killed)";
// The bound on a handshake or a listing, over either transport: 30 s. Tests shorten it.
std::chrono::milliseconds setup_bound();
void set_setup_bound(std::chrono::milliseconds bound);

Res<std::string> negotiate(const std::string& requested, const std::optional<std::string>& offered);
bool supports(const std::string& version);

// The params of the `initialize` request.
Json initialize_params();
// "MCP error {code}: {message}" from an `error` member, or the result (null when absent).
Res<Json> jsonrpc_result(const Json& reply);

// Reads whole messages off a byte stream: a line starting with "{" is one message; a block of
// header lines ended by an empty line, with a `Content-Length`, is followed by that many bytes
// of body. Blank lines between messages are skipped.
class MessageReader {
 public:
  // Reads at most `n` bytes into `buf`; 0 is the end of the stream, -1 an error (errno set),
  // -2 the deadline passed.
  using ReadFn = std::function<long(char* buf, std::size_t n)>;
  explicit MessageReader(ReadFn read) : read_(std::move(read)) {}

  // The next message, or the error text of the transport.
  Res<Json> next();

 private:
  // A line with its line feed; empty at the end of the stream.
  Res<std::string> line();
  Res<std::string> exact(std::size_t n);
  Res<void> fill();

  ReadFn read_;
  std::string buf_;
  std::size_t pos_ = 0;
};

class McpClient {
 public:
  static Res<std::unique_ptr<McpClient>> spawn_stdio(const McpServerConfig& cfg);
  // Closes the server's input, gives it a moment to leave, then ends its process group with
  // SIGTERM and SIGKILL, and reaps it.
  ~McpClient();

  Res<void> initialize();
  // `deadline` bounds the wait for the reply; none waits as long as the server takes.
  Res<Json> send_request(std::int32_t id, const std::string& method, const Json& params,
                         std::optional<std::chrono::steady_clock::time_point> deadline = {});
  Res<Json> request(const std::string& method, const Json& params,
                    std::optional<std::chrono::steady_clock::time_point> deadline = {});
  Res<void> write_msg(const Json& message);

  std::int32_t take_id() { return next_id_.fetch_add(1); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child_.pid()); }
  // True once the server's output reached its end or a write failed: the server is gone.
  bool closed() const { return closed_.load(); }
  std::atomic<bool>& tools_changed() { return tools_changed_; }

 private:
  explicit McpClient(rt::Child child);
  long read_some(char* buf, std::size_t n);

  rt::Child child_;
  std::mutex stdin_mu_;
  std::mutex reader_mu_;
  std::unique_ptr<MessageReader> reader_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::atomic<std::int32_t> next_id_{1};
  std::atomic<bool> tools_changed_{false};
  std::atomic<bool> closed_{false};
  int exit_slot_ = -1;
};

}  // namespace vesk::mcp
