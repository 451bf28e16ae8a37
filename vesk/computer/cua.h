// The cua-driver backend: the outside driver program spoken to as an MCP server over its
// standard streams, with its command line as a fallback. One driver session serves the whole
// process, in one state behind one mutex that every driver exchange holds from start to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/computer/backend.h"
#include "vesk/mcp/stdio_client.h"

namespace vesk::computer::backend::cua {

template <class T>
using Res = std::expected<T, std::string>;

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
inline constexpr const char* kBackendName = "cua-driver";

// The longest one driver request or one command-line attempt may take: 30 s. Past it the
// request fails like any protocol failure and the driver that let it stall is ended.
std::chrono::milliseconds request_bound();
// Tests shorten it.
void set_request_bound(std::chrono::milliseconds bound);

struct CuaDriverBackend {
  // One program path, never split into words.
  std::string command;
  // When false the driver is started with its telemetry switched off.
  bool telemetry = false;
};

// One driver tool result as the rest of the backend sees it.
struct ToolOut {
  std::vector<std::string> images;  // base64, in the driver's order
  Json text;        // a string from the protocol; "tree_markdown" or null from the CLI
  Json structured;  // "structuredContent" or null; the whole output from the CLI
  bool is_error = false;
};

struct CuaState {
  std::optional<std::int64_t> active_pid;
  std::optional<std::int64_t> active_window_id;
  std::unique_ptr<mcp::McpClient> client;
  // "vesk-" and the hexadecimal milliseconds of first use; kept across restarts.
  std::string session;
  std::set<std::string> token_tools;
  std::map<std::int64_t, std::string> element_tokens;
};

namespace state {

class Cell;
void reset_for_tests();

// The state with its lock held. Leaving the scope by an exception poisons the cell, so no later
// operation works on a state left half changed.
class Locked {
 public:
  Locked(Locked&& o) noexcept;
  Locked& operator=(Locked&&) = delete;
  ~Locked();
  CuaState& operator*() const;
  CuaState* operator->() const;

 private:
  friend class Cell;
  void reset_for_tests();
  Locked(Cell* cell, std::unique_lock<std::mutex> lock);
  Cell* cell_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

class Cell {
 public:
  Cell();
  // The state locked, or kPoisoned.
  Res<Locked> lock();

 private:
  friend class Locked;
  friend void reset_for_tests();
  std::mutex mu_;
  bool poisoned_ = false;
  CuaState state_;
};

// The process-wide state, created on first use.
Cell& cell();

// Back to the state of a fresh process (the session name stays): for tests only.
void reset_for_tests();

// Refills `token_tools` from a "tools/list" reply: each tool whose input schema's JSON text
// mentions "element_token".
void record_capabilities(CuaState& st, const Json& reply);

}  // namespace state

namespace start {
// Starts a driver session into `st.client`; the lock is held by the caller.
Res<void> start_locked(const CuaDriverBackend& b, CuaState& st);
}  // namespace start

namespace call {
// The one way to the driver: the protocol request, then the command line, then one restart and
// retry, all under the state's lock.
Res<ToolOut> call_tool(const CuaDriverBackend& b, const std::string& tool, Json args);
}  // namespace call

namespace cli {
Res<ToolOut> call_via_cli(const CuaDriverBackend& b, const std::string& tool, const Json& args);
// The JSON value that starts at the first "[" or "{" of the output and runs to its end
// (trailing white space allowed).
std::optional<Json> json_in_output(std::string_view output);
}  // namespace cli

namespace extract {
// A protocol "tools/call" result.
ToolOut extract(const Json& result);
// The parsed output of the command line.
ToolOut from_cli(const Json& output);
}  // namespace extract

namespace windows {
struct Window {
  std::string app;
  std::int64_t pid = 0;
  std::int64_t window_id = 0;
  std::string title;
};
// The window for `app` (empty: any) among the driver's on-screen windows, recorded as the
// active one.
Res<Window> pick(const CuaDriverBackend& b, const std::string& app);
}  // namespace windows

namespace capture {
// The app-state object of one capture in mode "ax", "som" or "vision".
Res<Json> capture(const CuaDriverBackend& b, const std::string& app, const std::string& mode);
}  // namespace capture

namespace elements::ingest {
// The driver's element list unchanged; its element tokens replace the remembered ones.
Res<Json> ingest(const Json& structured);
}  // namespace elements::ingest

namespace shot {
// Writes the first image to ~/.vesk/computer-screenshots/cua-{app}-{ms}{extension}; the path,
// or nothing when there is no image or it cannot be decoded or written.
std::optional<std::string> save(const std::vector<std::string>& images, const std::string& app,
                                std::string_view extension = ".png");
}  // namespace shot

namespace act_map {
using Mapped = std::pair<std::string, Json>;
// The member as a signed 64-bit integer; nothing for a fraction, a string or a larger number.
std::optional<std::int64_t> i64_of(const Json& input, const std::string& key);
// The same, or "missing {key}".
Res<std::int64_t> req(const Json& input, const std::string& key);
// The driver tool and its arguments for one action ("drag", "click", "scroll",
// "perform_secondary_action"; everything else goes to act_keys::map).
Res<Mapped> map(const std::string& action, std::int64_t pid, std::optional<std::int64_t> window,
                const Json& input);
}  // namespace act_map

namespace act_keys {
Res<act_map::Mapped> map(const std::string& action, std::int64_t pid,
                         std::optional<std::int64_t> window, const Json& input);
}  // namespace act_keys

namespace act {
// One action on the window of the latest capture.
Res<Json> act(const CuaDriverBackend& b, const std::string& action, const Json& input);
}  // namespace act

// The backend's listing: {"apps": the driver's text, "structured": its structured part}.
Res<Json> list_apps(const CuaDriverBackend& b);

}  // namespace vesk::computer::backend::cua
