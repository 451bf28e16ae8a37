// Starting the driver and calling one of its tools: the protocol request, the command-line
// fallback, and one restart and retry.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "vesk/computer/config.h"
#include "vesk/computer/cua.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::computer::backend::cua {

namespace {

std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whole seconds print as seconds, so 3000 ms gives "3s" and 1500 ms gives "1500ms".
std::string bound_text() {
  const auto ms = request_bound().count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

// The outcome of one bounded request; `stalled` when the driver let the bound pass.
struct Sent {
  Res<Json> result;
  bool stalled = false;
};

// A stall is recognised by the opening words of the client's error. If that wording changes,
// `stalled` stays false, and a driver that hangs with its streams open is kept for later calls.
// The text is rewritten to name the bound in force.
Sent send(mcp::McpClient& client, const std::string& method, const Json& params) {
  Sent s{client.request(method, params, std::chrono::steady_clock::now() + request_bound())};
  if (!s.result && s.result.error().starts_with("MCP server did not answer ")) {
    s.stalled = true;
    s.result = std::unexpected(
        fmt::format("MCP server did not answer {} within {}", method, bound_text()));
  }
  return s;
}

// A driver that stalled or whose streams closed is of no further use: it is released, which
// ends its whole process group.
bool spent(const Sent& s, const CuaState& st) {
  return s.stalled || (st.client && st.client->closed());
}

}  // namespace

namespace start {

// The caller holds the state lock and passes a state without a client. The new client is stored
// only as the last step, so a failed spawn or handshake leaves st.client empty and the next call
// starts again.
Res<void> start_locked(const CuaDriverBackend& b, CuaState& st) {
  mcp::McpServerConfig cfg;
  cfg.command = b.command;
  cfg.args = {"mcp"};
  // With telemetry on, nothing is set and the driver sees whatever the environment already holds.
  if (!b.telemetry) cfg.env["CUA_DRIVER_RS_TELEMETRY_ENABLED"] = "0";
  auto client = mcp::McpClient::spawn_stdio(cfg);
  if (!client)
    return std::unexpected(
        fmt::format("{}. Install cua-driver: {}", client.error(), config::cua_install_hint()));
  if (auto init = (*client)->initialize(); !init) return std::unexpected(init.error());
  Sent listed = send(**client, "tools/list", Json::object());
  // A failed tool listing does not stop the start; null is recorded in its place. The answer to
  // start_session is likewise ignored.
  state::record_capabilities(st, listed.result ? *listed.result : Json(nullptr));
  (void)send(**client, "tools/call",
             Json{{"arguments", {{"session", st.session}}}, {"name", "start_session"}});
  st.client = std::move(*client);
  return {};
}

}  // namespace start

namespace extract {

// Flattens a tool result: text items are joined by newlines, images are collected in order, and
// items of another shape are skipped. A result that is no object gives empty text and no images.
ToolOut extract(const Json& result) {
  ToolOut out;
  std::string text;
  bool any_text = false;
  if (result.is_object()) {
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
      for (const Json& item : *content) {
        if (!item.is_object()) continue;
        const auto type = item.find("type");
        if (type == item.end() || !type->is_string()) continue;
        if (*type == "image") {
          if (auto d = item.find("data"); d != item.end() && d->is_string())
            out.images.push_back(d->get<std::string>());
        } else if (*type == "text") {
          if (auto t = item.find("text"); t != item.end() && t->is_string()) {
            // The flag, not text.empty(), decides on the newline, so an empty first item still
            // counts: "" and "a" give "\na".
            if (any_text) text += '\n';
            text += t->get<std::string>();
            any_text = true;
          }
        }
      }
    }
    if (auto s = result.find("structuredContent"); s != result.end()) out.structured = *s;
    if (auto e = result.find("isError"); e != result.end() && e->is_boolean())
      out.is_error = e->get<bool>();
  }
  out.text = text;
  return out;
}

// The whole output becomes `structured`, so a caller that looks for "elements" there finds them as
// it would in a protocol answer.
ToolOut from_cli(const Json& output) {
  ToolOut out;
  if (output.is_object()) {
    if (auto s = output.find("screenshot_png_b64"); s != output.end() && s->is_string())
      out.images.push_back(s->get<std::string>());
    if (auto t = output.find("tree_markdown"); t != output.end()) out.text = *t;
  }
  out.structured = output;
  return out;
}

}  // namespace extract

namespace cli {

// Text before the first bracket is skipped, but the value must run to the end of the output:
// `ready {"a":1}` gives the object, `{"a":1} done` gives nothing.
std::optional<Json> json_in_output(std::string_view output) {
  const std::string text = util::to_utf8_lossy(output);
  const auto start = text.find_first_of("[{");
  if (start == std::string::npos) return std::nullopt;
  Json value =
      Json::parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Res<ToolOut> call_via_cli(const CuaDriverBackend& b, const std::string& tool, const Json& args) {
  Json a = args;
  // On the command line this tool is also given a file path for its picture, so the folder has to
  // exist before the driver runs.
  if (tool == "get_window_state") {
    const auto home = platform::home_dir();
    if (!home) return std::unexpected(std::string("home directory not found"));
    const auto dir = *home / ".vesk" / "computer-screenshots";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    const auto file = dir / fmt::format("cua-{}.png", epoch_ms());
    a["screenshot_out_file"] = util::to_utf8_lossy(file.string());
  }
  // Invalid UTF-8 in an argument is replaced; the default handler would throw.
  const std::string json = a.dump(-1, ' ', false, Json::error_handler_t::replace);
  rt::Command cmd;
  cmd.argv = {b.command, "call", tool, json};
  cmd.in = rt::Stdio::Null;
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Null;
  cmd.timeout = request_bound();
  // This is 256 MiB, since a screenshot comes back as base64 inside the output.
  cmd.output_cap = std::size_t{256} << 20;
  cmd.kill_on_exit = true;
  constexpr std::chrono::milliseconds kPause[] = {std::chrono::milliseconds(500),
                                                  std::chrono::milliseconds(1000),
                                                  std::chrono::milliseconds(2000)};
  // Output without JSON is tried again after 0.5, 1 and 2 seconds, which adds up to 3.5 seconds of
  // waiting besides the runs themselves. A failed spawn ends the loop at once.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto out = rt::run(cmd);
    if (!out) return std::unexpected("cua-driver CLI spawn: " + out.error().message());
    // An attempt cut off at the bound has no whole JSON value and counts as none.
    if (!out->timed_out) {
      if (auto value = json_in_output(out->out)) return extract::from_cli(*value);
    }
    if (attempt < 3) std::this_thread::sleep_for(kPause[attempt]);
  }
  return std::unexpected(
      fmt::format("cua-driver CLI fallback for {}: no JSON after 4 attempts", tool));
}

}  // namespace cli

namespace call {

// The lock is held to the end, through fallback, pauses and restart, so calls run one at a time. A
// caller must not hold the lock itself; the window and element code takes it only after its call
// has returned.
Res<ToolOut> call_tool(const CuaDriverBackend& b, const std::string& tool, Json args) {
  auto locked = state::cell().lock();
  if (!locked) return std::unexpected(locked.error());
  CuaState& st = **locked;
  if (!st.client) {
    if (auto s = start::start_locked(b, st); !s) return std::unexpected(s.error());
  }
  if (args.is_object() && !args.contains("session")) args["session"] = st.session;
  const Json params{{"arguments", args}, {"name", tool}};

  Sent first = send(*st.client, "tools/call", params);
  // An answer marked isError still counts as answered: it goes back to the caller, with no
  // fallback and no retry.
  if (first.result) return extract::extract(*first.result);
  const std::string e1 = first.result.error();
  const bool dead = spent(first, st);

  auto fallback = cli::call_via_cli(b, tool, args);
  if (fallback) {
    // A driver that merely refused the request is kept with its session; a spent one is dropped so
    // that the next call starts a new one.
    if (dead) st.client.reset();
    return fallback;
  }

  // With both routes failed, even a living driver is replaced. Resetting first means a failed
  // start leaves no old client behind.
  st.client.reset();
  if (auto s = start::start_locked(b, st); !s) return std::unexpected(s.error());
  Sent second = send(*st.client, "tools/call", params);
  if (second.result) return extract::extract(*second.result);
  // A retry that was refused by a healthy driver leaves that driver in place for the next call.
  if (spent(second, st)) st.client.reset();
  return std::unexpected(
      fmt::format("cua-driver {}: {}; retry: {}", tool, e1, second.result.error()));
}

}  // namespace call

Res<Json> list_apps(const CuaDriverBackend& b) {
  auto out = call::call_tool(b, "list_apps", Json::object());
  if (!out) return std::unexpected(out.error());
  return Json{{"apps", out->text}, {"structured", out->structured}};
}

}  // namespace vesk::computer::backend::cua
