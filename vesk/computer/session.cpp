// Reading, writing, starting and stopping the computer-use session file.
#include "vesk/computer/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk/computer/desktop_layer.h"
#include "vesk/computer/util.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/record.h"
#include "vesk/util/utf8.h"

namespace vesk::computer::session {

namespace rec = vesk::record;

ComputerSession ComputerSession::make(std::string target_app, std::string mode) {
  ComputerSession s;
  s.enabled = true;
  s.mode = std::move(mode);
  s.target_app = std::move(target_app);
  s.updated_at_ms = util::now_ms();
  return s;
}

void ComputerSession::describe(rec::Fields<ComputerSession>& f) {
  f.name("ComputerSession");
  f.field("enabled", &ComputerSession::enabled);
  f.field("mode", &ComputerSession::mode);
  f.field("target_app", &ComputerSession::target_app);
  f.field("target_pid", &ComputerSession::target_pid);
  f.field("target_bundle_id", &ComputerSession::target_bundle_id);
  f.field("last_snapshot_id", &ComputerSession::last_snapshot_id);
  f.field("last_state_hash", &ComputerSession::last_state_hash);
  f.field("paused_reason", &ComputerSession::paused_reason);
  f.field("approved_actions", &ComputerSession::approved_actions).or_default();
  f.field("updated_at_ms", &ComputerSession::updated_at_ms);
}

std::expected<std::filesystem::path, std::string> session_path() {
  auto home = platform::home_dir();
  if (!home) return std::unexpected("home directory not found");
  return *home / ".vesk" / "computer-session.toml";
}

namespace {

// The whole file, or the system's reason.
std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!vesk::util::is_valid_utf8(out)) return std::unexpected("stream did not contain valid UTF-8");
  return out;
}

std::string reader_text(const rec::ReadError& e) {
  const auto lf = e.text.find('\n');
  if (lf == std::string::npos) return e.text.empty() ? e.message : e.text;
  return e.text.substr(0, lf) + ": " + e.message;
}

}  // namespace

std::expected<ComputerSession, std::string> read_session() {
  auto path = session_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_all(*path);
  if (!text) {
    return std::unexpected(
        fmt::format("computer session not enabled at {}: {}", path->string(), text.error()));
  }
  auto parsed = rec::read_toml<ComputerSession>(*text);
  if (!parsed)
    return std::unexpected("invalid computer session TOML: " + reader_text(parsed.error()));
  return std::move(*parsed);
}

std::expected<std::string, std::string> to_toml(const ComputerSession& session) {
  return rec::write_toml(session);
}

std::expected<void, std::string> write_session(const ComputerSession& session) {
  auto path = session_path();
  if (!path) return std::unexpected(path.error());
  const auto dir = path->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  auto text = to_toml(session);
  if (!text) return std::unexpected("encode session: " + text.error());
  auto written = vesk::util::atomic_write(*path, *text);
  if (!written) {
    return std::unexpected(fmt::format("write {}: {}", path->string(), written.error().message()));
  }
  return {};
}

std::expected<ComputerSession, std::string> start_session(const std::string& app,
                                                          const std::string& mode) {
  ComputerSession s = ComputerSession::make(app, mode);
  if (auto info = desktop_layer::layer().inspect(app)) {
    s.target_bundle_id = info->bundle_id;
    s.target_pid = info->pid;
  }
  if (auto w = write_session(s); !w) return std::unexpected(w.error());
  return s;
}

std::expected<ComputerSession, std::string> stop_session() {
  auto s = read_session();
  if (!s) return std::unexpected(s.error());
  s->enabled = false;
  s->paused_reason = "stopped_by_user";
  s->updated_at_ms = util::now_ms();
  if (auto w = write_session(*s); !w) return std::unexpected(w.error());
  return s;
}

std::string debug_string(const ComputerSession& s) {
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "None";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
      return "Some(" + util::quoted(*v) + ")";
    } else {
      return fmt::format("Some({})", *v);
    }
  };
  std::string actions = "[";
  for (std::size_t i = 0; i < s.approved_actions.size(); ++i) {
    if (i) actions += ", ";
    actions += util::quoted(s.approved_actions[i]);
  }
  actions += "]";
  return fmt::format(
      "ComputerSession {{ enabled: {}, mode: {}, target_app: {}, target_pid: {}, "
      "target_bundle_id: {}, last_snapshot_id: {}, last_state_hash: {}, paused_reason: {}, "
      "approved_actions: {}, updated_at_ms: {} }}",
      s.enabled, util::quoted(s.mode), util::quoted(s.target_app), opt(s.target_pid),
      opt(s.target_bundle_id), opt(s.last_snapshot_id), opt(s.last_state_hash),
      opt(s.paused_reason), actions, s.updated_at_ms);
}

}  // namespace vesk::computer::session
