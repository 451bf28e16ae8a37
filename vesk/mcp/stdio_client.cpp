/*
 * Speaks JSON-RPC to an MCP server run as a child process, over its stdin and stdout. After
 * spawn_stdio() has started the child, initialize() must complete the handshake; request() then
 * writes one message and reads until the reply with its id arrives. Reads go from
 * MessageReader::next() through line() or exact() and fill() down to read_some(), which polls the
 * pipe against deadline_. Failures travel back up as strings, and the exact word "deadline" marks
 * a time-out. The destructor ends the child and then what is left of its process group.
 */
#include "vesk/mcp/stdio_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "vesk/log/trace_emit.h"
#include "vesk/util/utf8.h"

namespace vesk::mcp {

namespace {

// negotiate() spells out the same versions in its error text, so a change here has to be made
// there too.
constexpr const char* kSupported[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The `Content-Length` value: decimal, one leading "+" allowed, nothing else.
std::optional<std::uint64_t> parse_length(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. 18446744073709551615 still passes, since its
    // last step compares 1844674407370955161 with an equal limit; with a final 6 the limit drops
    // by one and the value is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

namespace {
// Milliseconds, so 30 s by default. Atomic because it may be set while another thread reads it.
std::atomic<std::int64_t> g_setup_bound_ms{30'000};
}  // namespace

std::chrono::milliseconds setup_bound() {
  return std::chrono::milliseconds(g_setup_bound_ms.load());
}
void set_setup_bound(std::chrono::milliseconds bound) { g_setup_bound_ms = bound.count(); }

// A server that names no version is taken to accept the requested one. One that names another
// supported version gets its way: an offer of "2024-11-05" is returned as it is, while an unlisted
// one is an error.
Res<std::string> negotiate(const std::string& requested,
                           const std::optional<std::string>& offered) {
  if (!offered) return requested;
  if (supports(*offered)) return *offered;
  return std::unexpected("MCP: server requires protocol " + *offered +
                         ", which vesk does not implement (supported: 2025-06-18, 2025-03-26, "
                         "2024-11-05)");
}

bool supports(const std::string& version) {
  return std::find(std::begin(kSupported), std::end(kSupported), version) != std::end(kSupported);
}

Json initialize_params() {
  return Json{{"capabilities", Json::object()},
              {"clientInfo", {{"name", "vesk"}, {"version", "0.1.0"}}},
              {"protocolVersion", kProtocolVersion}};
}

// The presence of "error" decides, even beside a "result". {"code":-32601,"message":"Method not
// found"} becomes "MCP error -32601: Method not found"; a missing or mistyped part keeps its
// default of -1 or "unknown MCP error". A reply with neither member succeeds with null.
Res<Json> jsonrpc_result(const Json& reply) {
  if (!reply.is_object()) return Json(nullptr);
  if (auto e = reply.find("error"); e != reply.end()) {
    std::int64_t code = -1;
    std::string message = "unknown MCP error";
    if (e->is_object()) {
      if (auto c = e->find("code"); c != e->end() && c->is_number_integer()) {
        if (c->is_number_unsigned()) {
          const auto u = c->get<std::uint64_t>();
          // An unsigned code too large for int64 would turn into some other number when converted,
          // so it stays -1.
          if (u <= static_cast<std::uint64_t>(INT64_MAX)) code = static_cast<std::int64_t>(u);
        } else {
          code = c->get<std::int64_t>();
        }
      }
      if (auto m = e->find("message"); m != e->end() && m->is_string()) message = *m;
    }
    return std::unexpected("MCP error " + std::to_string(code) + ": " + message);
  }
  if (auto r = reply.find("result"); r != reply.end()) return *r;
  return Json(nullptr);
}

// --- reading --------------------------------------------------------------------------------

Res<void> MessageReader::fill() {
  // The buffer is emptied only once everything in it is consumed, so bytes of a following message
  // that came in the same chunk are kept.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  char chunk[8192];
  const long n = read_(chunk, sizeof chunk);
  if (n == -2) return std::unexpected(std::string("deadline"));
  if (n < 0) return std::unexpected("MCP read: " + std::string(std::strerror(errno)));
  if (n == 0) return std::unexpected(std::string());
  buf_.append(chunk, static_cast<std::size_t>(n));
  return {};
}

// The newline stays on the returned line, so a blank line is "\n" and an empty string can only
// mean end of stream.
Res<std::string> MessageReader::line() {
  for (;;) {
    const auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return l;
    }
    auto f = fill();
    if (!f) {
      if (!f.error().empty()) return std::unexpected(f.error());
      return std::string();  // end of stream; a partial line is dropped with it
    }
  }
}

Res<std::string> MessageReader::exact(std::size_t n) {
  while (buf_.size() - pos_ < n) {
    auto f = fill();
    if (!f) {
      if (f.error() == "deadline") return std::unexpected(f.error());
      return std::unexpected("MCP read body: " + (f.error().empty()
                                                      ? std::string("unexpected end of stream")
                                                      : f.error().substr(10)));
    }
  }
  std::string body = buf_.substr(pos_, n);
  pos_ += n;
  return body;
}

// Accepts two framings: a JSON object on a line of its own, or a header block with Content-Length,
// a blank line and that many bytes of body. Any other non-blank line opens a header block, and
// inside one a line starting with "{" is no longer taken for a message.
Res<Json> MessageReader::next() {
  std::optional<std::uint64_t> length;
  bool in_header = false;
  for (;;) {
    auto l = line();
    if (!l) return std::unexpected(l.error());
    if (l->empty()) return std::unexpected(std::string(kClosedStream));
    if (!util::is_valid_utf8(*l)) return std::unexpected(std::string("MCP read: invalid UTF-8"));
    const bool blank = *l == "\n" || *l == "\r\n";
    if (!in_header) {
      if (blank) continue;
      if (l->front() == '{') {
        try {
          return Json::parse(*l);
        } catch (const std::exception& e) {
          return std::unexpected("MCP json: " + std::string(e.what()));
        }
      }
    }
    if (blank) break;
    in_header = true;
    constexpr std::string_view kName = "Content-Length:";
    // Unknown headers are skipped, and the last Content-Length wins. A value that does not parse
    // clears the length and is reported as missing.
    if (l->starts_with(kName)) length = parse_length(trim(l->substr(kName.size())));
  }
  if (!length) return std::unexpected(std::string("missing Content-Length"));
  auto body = exact(static_cast<std::size_t>(*length));
  if (!body) return std::unexpected(body.error());
  try {
    return Json::parse(*body);
  } catch (const std::exception& e) {
    return std::unexpected("MCP json: " + std::string(e.what()));
  }
}

// --- the client -----------------------------------------------------------------------------

McpClient::McpClient(rt::Child child) : child_(std::move(child)) {
  reader_ = std::make_unique<MessageReader>(
      [this](char* buf, std::size_t n) { return read_some(buf, n); });
  exit_slot_ = rt::note_exit_group(child_.pgid());
}

McpClient::~McpClient() {
  // Closing the input is the polite request to leave. After 300 ms the group gets SIGTERM, and
  // after another 300 ms the child is killed outright.
  child_.stdin_pipe().reset();
  // A server that leaves when its input closes is given a moment to do so on its own.
  auto st = child_.wait_for(std::chrono::milliseconds(300));
  if (!st || !*st) {
    child_.kill_group(SIGTERM);
    auto st2 = child_.wait_for(std::chrono::milliseconds(300));
    if (!st2 || !*st2) child_.kill_and_reap();
  }
  // The leader is reaped; what is left of its group goes too. This program adopts orphans, so
  // the members (an `npx` chain's shell and node) end as our children: reap them as well.
  const pid_t pg = child_.pgid();
  // At most 200 rounds with 5 ms of sleep, so about a second. When waitpid reaps a member the loop
  // goes round at once; it sleeps only while members exist that have not ended yet.
  for (int i = 0; i < 200 && rt::owns_group(pg); ++i) {
    ::kill(-pg, SIGKILL);
    const pid_t r = ::waitpid(-pg, nullptr, WNOHANG);
    if (r < 0) break;  // no member of the group is our child any more
    if (r == 0) {
      if (::kill(-pg, 0) != 0) break;  // the rest belong to someone else and are gone
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  rt::forget_exit_group(exit_slot_);
}

// Returns the byte count, 0 at end of stream, -1 with errno set, or -2 once the deadline has
// passed. Without a deadline it blocks until there is something to read.
long McpClient::read_some(char* buf, std::size_t n) {
  const int fd = child_.stdout_pipe().get();
  for (;;) {
    int wait_ms = -1;
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -2;
      // The cast above cut off the fraction, so one millisecond is added: with 10.7 ms left poll
      // waits 11 and wakes after the deadline, not just before it. The cap keeps the value within
      // an int.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, INT32_MAX));
    }
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) continue;  // the deadline check above ends it
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) closed_ = true;
    return static_cast<long>(got);
  }
}

// Only starts the process; the caller still has to run initialize(). A command made of white space
// alone is refused, but any other is passed on untrimmed. The server's stderr is discarded.
Res<std::unique_ptr<McpClient>> McpClient::spawn_stdio(const McpServerConfig& cfg) {
  if (trim(cfg.command).empty())
    return std::unexpected(std::string("stdio server requires non-empty command"));
  rt::Command cmd;
  cmd.argv.push_back(cfg.command);
  cmd.argv.insert(cmd.argv.end(), cfg.args.begin(), cfg.args.end());
  for (const auto& [k, v] : cfg.env) cmd.env.emplace_back(k, v);
  cmd.in = rt::Stdio::Pipe;
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Null;
  log::trace::emit(log::trace::Category::Backend, "backend", "spawn", cfg.command);
  auto child = rt::Child::spawn(cmd);
  if (!child)
    return std::unexpected("failed to spawn " + cfg.command + ": " + child.error().message());
  log::trace::emit(log::trace::Category::Backend, "backend", "spawned", cfg.command);
  if (!child->stdin_pipe()) return std::unexpected(std::string("no stdin"));
  if (!child->stdout_pipe()) return std::unexpected(std::string("no stdout"));
  return std::unique_ptr<McpClient>(new McpClient(std::move(*child)));
}

Res<void> McpClient::write_msg(const Json& message) {
  std::string text;
  try {
    // dump() throws on strings that are not valid UTF-8, which becomes an error return here. It
    // escapes newlines inside strings, so the one appended below is the only one in the message.
    text = message.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // One compact JSON object per line: what stdio servers read.
  text += '\n';
  // Held over the whole loop, because a pipe may take a long message in pieces and another
  // writer's bytes must not land between them.
  std::lock_guard lock(stdin_mu_);
  const int fd = child_.stdin_pipe().get();
  std::size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      closed_ = true;
      return std::unexpected("MCP write: " + std::string(std::strerror(errno)));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Res<Json> McpClient::send_request(std::int32_t id, const std::string& method, const Json& params,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto w = write_msg(Json{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
  if (!w) return std::unexpected(w.error());
  // Messages that are not the awaited reply are handled or dropped and reading goes on. A late
  // answer to an earlier request that timed out is skipped this way, as its id differs.
  for (;;) {
    Res<Json> msg;
    {
      std::lock_guard lock(reader_mu_);
      // Set for this one read and cleared under the same lock, so a later read without a deadline
      // does not inherit it. It is a fixed point in time: notifications arriving in between do not
      // extend the wait.
      deadline_ = deadline;
      msg = reader_->next();
      deadline_.reset();
    }
    if (!msg) {
      if (msg.error() == "deadline")
        return std::unexpected(
            "MCP server did not answer " + method + " within " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(setup_bound()).count()) +
            "s");
      return std::unexpected(msg.error());
    }
    const Json& m = *msg;
    if (!m.is_object()) continue;
    auto mid = m.find("id");
    auto mm = m.find("method");
    // Both sides number their own requests, so a server's ping may carry the id we wait for.
    // Without this test {"id":1,"method":"ping"} would pass for the reply to our request 1 and
    // yield null.
    const bool is_request = mm != m.end() && mid != m.end() && !mid->is_null();
    if (!is_request && mid != m.end() && mid->is_number_integer() && !mid->is_number_float() &&
        mid->get<std::int64_t>() == id) {
      return jsonrpc_result(m);
    }
    if (mm != m.end() && mm->is_string()) {
      if (*mm == "notifications/tools/list_changed") tools_changed_ = true;
      if (is_request) {
        // A server's own request gets an answer, so a server that pings does not stall.
        Json reply = {{"id", *mid}, {"jsonrpc", "2.0"}};
        if (*mm == "ping")
          reply["result"] = Json::object();
        else
          reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
        (void)write_msg(reply);
      }
    }
  }
}

Res<Json> McpClient::request(const std::string& method, const Json& params,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
  return send_request(take_id(), method, params, deadline);
}

// Asks, checks the version the server answers with, then sends the initialized notification, which
// has no id and gets no reply. The setup bound covers the wait for the answer. On a version vesk
// does not support the notification is not sent.
Res<void> McpClient::initialize() {
  auto r =
      request("initialize", initialize_params(), std::chrono::steady_clock::now() + setup_bound());
  if (!r) return std::unexpected(r.error());
  std::optional<std::string> offered;
  if (r->is_object()) {
    if (auto v = r->find("protocolVersion"); v != r->end() && v->is_string()) offered = *v;
  }
  auto agreed = negotiate(kProtocolVersion, offered);
  if (!agreed) return std::unexpected(agreed.error());
  return write_msg(Json{
      {"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}});
}

}  // namespace vesk::mcp
