/*
 * Speaks the Language Server Protocol with one child process over its standard input and output.
 * Nothing here reads in the background: messages are pulled in only while a caller waits for a
 * response or for diagnostics, and what else arrives meanwhile goes through handle_other, which
 * answers server requests and records published diagnostics. Separate mutexes cover writing,
 * reading and the table of open documents, and none is held while another is taken. initialize has
 * to succeed before documents are opened or requests sent. Once dead_ is set, by a failed read or
 * write or by the child's exit, nothing here clears it.
 */
#include "vesk/lsp/client.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "vesk/lsp/registry.h"
#include "vesk/lsp/uri.h"
#include "vesk/util/utf8.h"

namespace vesk::lsp {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex bounds_mu;
// Shared by all clients and copied out under the mutex; a change applies to waits that start
// later, not to one already running.
WaitBounds bounds;

constexpr int kMethodNotFound = -32601;
// Longest further wait for a fuller list once an empty one has come in.
constexpr std::chrono::milliseconds kSettle{3000};

bool is_int_id(const Json& msg) {
  auto it = msg.find("id");
  return it != msg.end() && it->is_number_integer();
}

}  // namespace

WaitBounds wait_bounds() {
  std::lock_guard lock(bounds_mu);
  return bounds;
}

void set_wait_bounds(WaitBounds b) {
  std::lock_guard lock(bounds_mu);
  bounds = b;
}

// The pipes are moved out of child_ and reader_ borrows the descriptor of stdout_, so the members
// must be declared in this order in the class.
LspClient::LspClient(rt::Child child, std::string root_uri)
    : child_(std::move(child)),
      root_uri_(std::move(root_uri)),
      stdin_(std::move(child_.stdin_pipe())),
      stdout_(std::move(child_.stdout_pipe())),
      reader_(stdout_.get()) {
  // Notes the child's process group until the destructor gives the slot back.
  exit_slot_ = rt::note_exit_group(child_.pgid());
}

LspClient::~LspClient() {
  // Closing the pipes comes first, since end of input is the server's cue to leave; waiting before
  // that would just use up the 500 ms.
  stdin_.reset();
  stdout_.reset();
  // A server that leaves when its input closes is given a moment to do so on its own.
  auto st = child_.wait_for(std::chrono::milliseconds(500));
  // A failed wait is treated like a child that is still running.
  if (!st || !*st) child_.kill_and_reap();
  rt::forget_exit_group(exit_slot_);
}

Res<std::unique_ptr<LspClient>> LspClient::spawn(const config::LspServerConfig& cfg,
                                                 const fs::path& root) {
  rt::Command cmd;
  cmd.argv.push_back(cfg.command);
  cmd.argv.insert(cmd.argv.end(), cfg.args.begin(), cfg.args.end());
  cmd.in = rt::Stdio::Pipe;
  cmd.out = rt::Stdio::Pipe;
  // The server's error output is discarded, so it can neither mix with ours nor block on a pipe
  // nobody reads.
  cmd.err = rt::Stdio::Null;
  auto child = rt::Child::spawn(cmd);
  if (!child) {
    return std::unexpected(
        fmt::format("failed to spawn {}: {}", cfg.command, child.error().message()));
  }
  if (!child->stdin_pipe()) return std::unexpected(std::string("no stdin"));
  if (!child->stdout_pipe()) return std::unexpected(std::string("no stdout"));
  return std::unique_ptr<LspClient>(new LspClient(std::move(*child), path_to_uri(root)));
}

// Polls with a zero wait and remembers the answer. True can also mean that a read or write failed,
// even if the process itself has not ended yet.
bool LspClient::exited() {
  if (dead_) return true;
  auto st = child_.wait_for(std::chrono::milliseconds(0));
  if (st && *st) dead_ = true;
  return dead_;
}

Res<void> LspClient::write_msg(const Json& message) {
  // Held for the whole frame, because a write may be partial and another thread's bytes in between
  // would break the framing.
  std::lock_guard lock(stdin_mu_);
  const std::string data = frame(message);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(stdin_.get(), data.data() + done, data.size() - done);
    // Interrupted before anything was written, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      dead_ = true;
      return std::unexpected(fmt::format("LSP write: {}", std::strerror(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Res<void> LspClient::send_request(std::int32_t id, const std::string& method, const Json& params) {
  return write_msg(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

// Carries no id, so the server sends no answer and there is nothing to wait for.
Res<void> LspClient::send_notification(const std::string& method, const Json& params) {
  return write_msg(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// Turns a read failure into its message and decides what becomes of the client: a missed deadline
// kills the server's process group, end of file and I/O errors mark it dead, and a malformed
// message leaves it in use.
std::string LspClient::read_error(const FrameReader::Error& e, const std::string& waiting_for) {
  switch (e.kind) {
    case FrameReader::Fail::Deadline:
      // A server that does not answer in time is ended, so it never holds its workspace for
      // good; the manager starts it again on the next call.
      dead_ = true;
      child_.kill_group(SIGKILL);
      return fmt::format("LSP read: no answer to {} in time; the server was stopped", waiting_for);
    case FrameReader::Fail::Eof:
      dead_ = true;
      return "LSP read: the server closed its output (it exited or crashed)";
    case FrameReader::Fail::Io:
      dead_ = true;
      return "LSP read: " + e.text;
    case FrameReader::Fail::Malformed:
      return "LSP read: " + e.text;
  }
  return "LSP read: " + e.text;
}

// Handles a message that is not the awaited response. `watch` is a normalised URI, or empty when
// no document is being waited for; the result tells whether a current list for that document came,
// and whether it had entries.
LspClient::Seen LspClient::handle_other(const Json& msg, const std::string& watch) {
  const bool has_method = msg.contains("method") && msg["method"].is_string();
  if (has_method && msg.contains("id")) {
    // A server may block until its request is answered, so it hears at once that we have no
    // such method.
    (void)write_msg(Json{{"jsonrpc", "2.0"},
                         {"id", msg["id"]},
                         {"error", {{"code", kMethodNotFound}, {"message", "method not found"}}}});
    return Seen::Other;
  }
  if (!has_method || msg["method"] != "textDocument/publishDiagnostics") return Seen::Other;
  const Json params = msg.value("params", Json::object());
  std::string uri;
  std::vector<Json> diags;
  if (params.is_object()) {
    if (auto it = params.find("uri"); it != params.end() && it->is_string()) uri = *it;
    if (auto it = params.find("diagnostics"); it != params.end() && it->is_array()) {
      diags.assign(it->begin(), it->end());
    }
  }
  const std::string key = normal_uri(uri);
  // Has to be taken before the list is moved into the registry on the next line.
  const bool none = diags.empty();
  registry::register_diagnostics(uri, std::move(diags));
  bool current = true;
  {
    std::lock_guard lock(docs_mu_);
    auto v = docs_.find(key);
    if (v != docs_.end()) {
      if (params.is_object()) {
        // A list for an older text is not current: with the document at version 3, one marked 2
        // neither sets `published` nor ends a wait. A list without a version counts as current.
        if (auto it = params.find("version"); it != params.end() && it->is_number_integer())
          current = it->get<std::int64_t>() >= v->second.version;
      }
      // An empty list may be the clearing some servers send before their check, so only a
      // list with entries counts as the server's last word on this version; a clean file is
      // asked again.
      if (current && !none) v->second.published = true;
    }
  }
  if (watch.empty() || key != watch || !current) return Seen::Other;
  return none ? Seen::Empty : Seen::Found;
}

Res<Json> LspClient::recv_until_response(std::int32_t id, Clock::time_point deadline) {
  for (;;) {
    // Covers one read only, so handling the message, which may write to the server, does not keep
    // the reader locked.
    std::unique_lock lock(reader_mu_);
    auto msg = reader_.next(deadline);
    lock.unlock();
    if (!msg) return std::unexpected(read_error(msg.error(), fmt::format("request {}", id)));
    const Json& m = *msg;
    // A server's own request carries both an id and a method, so the id alone does not make a
    // response.
    const bool response = m.contains("id") && !m.contains("method");
    if (!response) {
      handle_other(m, {});
      continue;
    }
    // Answers to other ids are discarded, not kept for someone else, so only one request at a time
    // should be awaited on a client.
    if (!is_int_id(m) || m["id"].get<std::int64_t>() != id) continue;
    if (auto e = m.find("error"); e != m.end() && e->is_object()) {
      // Copes with odd error objects: a code that is not an integer prints as 0, and a message
      // that is not a string is shown as its JSON text.
      const Json code = e->value("code", Json(0));
      const Json message = e->value("message", Json(""));
      return std::unexpected(
          fmt::format("LSP error {}: {}", code.is_number_integer() ? code.get<std::int64_t>() : 0,
                      message.is_string() ? message.get<std::string>() : message.dump()));
    }
    if (auto r = m.find("result"); r != m.end()) return *r;
    return Json(nullptr);
  }
}

// Waits for a current list for `uri`; the list itself goes to the registry, not to the caller.
Res<void> LspClient::await_diagnostics(const std::string& uri, std::chrono::milliseconds bound) {
  const std::string watch = normal_uri(uri);
  auto deadline = Clock::now() + bound;
  for (;;) {
    std::unique_lock lock(reader_mu_);
    auto msg = reader_.next(deadline);
    lock.unlock();
    if (!msg) {
      // Running out of time counts as success here and leaves the server alive, unlike a request,
      // whose missed deadline goes through read_error and stops it.
      if (msg.error().kind == FrameReader::Fail::Deadline) return {};
      return std::unexpected(read_error(msg.error(), "diagnostics"));
    }
    const Json& m = *msg;
    if (m.contains("id") && !m.contains("method")) continue;  // a late answer nobody awaits
    switch (handle_other(m, watch)) {
      case Seen::Found:
        return {};
      // Taking the minimum can only shorten the wait: with a 10 s bound, an empty list after 1 s
      // moves the end to 4 s, and another at 2 s leaves it there.
      case Seen::Empty:
        // Some servers clear a document's list on opening and publish the result of their
        // check a moment later.
        deadline = std::min(deadline, Clock::now() + kSettle);
        break;
      case Seen::Other:
        break;
    }
  }
}

namespace {
// The last segment of the root's URI, as editors name a workspace folder.
std::string folder_name(std::string_view uri) {
  while (uri.size() > 1 && uri.back() == '/') uri.remove_suffix(1);
  const auto slash = uri.rfind('/');
  return std::string(slash == std::string_view::npos ? uri : uri.substr(slash + 1));
}
}  // namespace

Res<void> LspClient::initialize() {
  const std::int32_t id = next_id_.fetch_add(1);
  // Some servers publish diagnostics only to a client that says it reads them, and some
  // search (and rename across) only the workspace folders they are given, not `rootUri`.
  Json params = {
      {"capabilities",
       {{"textDocument", {{"publishDiagnostics", Json::object()}}},
        {"workspace", {{"workspaceFolders", true}}}}},
      {"clientInfo", {{"name", "vesk"}, {"version", "0.1.0"}}},
      {"processId", static_cast<std::int64_t>(::getpid())},
      {"rootUri", root_uri_},
      {"workspaceFolders", Json::array({{{"name", folder_name(root_uri_)}, {"uri", root_uri_}}})}};
  if (auto s = send_request(id, "initialize", params); !s) return std::unexpected(s.error());
  auto r = recv_until_response(id, Clock::now() + wait_bounds().initialize);
  if (!r) return std::unexpected(r.error());
  // Sent only after the server has answered, as the protocol's handshake requires.
  return send_notification("initialized", Json::object());
}

// Sends the file's present text, as an opening the first time and as a change later. True means
// something was sent, false that `resend` allowed skipping it.
Res<bool> LspClient::did_open(const fs::path& path, const std::string& language_id, Resend resend) {
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux, so it is ruled out explicitly.
  if (fs::is_directory(path, ec)) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(EISDIR)));
  }
  if (!in) return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  // JSON text has to be valid UTF-8, so other content is refused before the document table is
  // touched.
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(
        fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  }
  const std::string uri = path_to_uri(path);
  std::int64_t version = 1;
  bool opened = false;
  const std::size_t hash = std::hash<std::string>{}(text);
  {
    std::lock_guard lock(docs_mu_);
    // Leaves an existing entry as it is; a new one starts at version 1 with the hash of this text.
    auto [it, fresh] = docs_.try_emplace(normal_uri(uri), Doc{1, hash});
    if (!fresh) {
      const bool unchanged = it->second.text_hash == hash;
      if (unchanged && resend == Resend::IfChanged) return false;
      // Unchanged text is skipped only if the server has published entries for this version and
      // the registry still holds them; otherwise it is sent again to prompt a new check.
      if (unchanged && resend == Resend::IfChangedOrUnpublished && it->second.published &&
          registry::holds_diagnostics(uri)) {
        return false;
      }
      // Even identical text gets a new version, so that lists marked with the previous one count
      // as outdated.
      version = ++it->second.version;
      it->second.text_hash = hash;
      it->second.published = false;
    }
    opened = !fresh;
  }
  // The table's lock is already released, so a slow pipe does not block other users of it. A
  // change entry without a range replaces the whole document.
  Res<void> sent = opened
                       ? send_notification("textDocument/didChange",
                                           {{"contentChanges", Json::array({{{"text", text}}})},
                                            {"textDocument", {{"uri", uri}, {"version", version}}}})
                       : send_notification("textDocument/didOpen", {{"textDocument",
                                                                     {{"languageId", language_id},
                                                                      {"text", text},
                                                                      {"uri", uri},
                                                                      {"version", version}}}});
  if (!sent) return std::unexpected(sent.error());
  return true;
}

Res<Json> LspClient::request(const std::string& method, const Json& params) {
  const std::int32_t id = next_id_.fetch_add(1);
  if (auto s = send_request(id, method, params); !s) return std::unexpected(s.error());
  // The time allowed starts once the request is written; missing it stops the server.
  return recv_until_response(id, Clock::now() + wait_bounds().request);
}

}  // namespace vesk::lsp
