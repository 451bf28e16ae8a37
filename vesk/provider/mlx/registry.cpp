// Reading, writing and locking of the shared-server registry.
#include "vesk/provider/mlx/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::mlx::registry {
namespace {

namespace fs = std::filesystem;
namespace rd = vesk::record::detail;

// Keeps a small YAML record of the processes that share the local server. Each public operation
// runs under the file lock and loads the record, drops ids of processes that have ended, and, when
// registering or deregistering, writes the result back or deletes the file. Reading is all or
// nothing: text that breaks a rule gives the default record. The store functions take no lock
// themselves, so a caller that changes the record must wrap its whole load, change and save in one
// with_lock call.
void drop_dead(std::vector<std::int32_t>& pids) {
  std::erase_if(pids, [](std::int32_t pid) { return !probe::pid_alive(pid); });
}

// Fills `out` as it goes, so on false it may be half filled and the caller must discard it. Keys
// it does not know are skipped, yet still count for the duplicate check.
bool read_state(const rd::Node& root, State& out) {
  if (root.is_yaml_empty()) return true;  // an empty document: every key absent
  if (root.kind != rd::Node::Kind::map) return false;
  rd::Ctx ctx(record::Format::yaml, {});
  std::set<std::string> seen;
  for (const rd::Entry& e : root.entries) {
    if (!e.key_is_scalar) return false;
    if (!seen.insert(e.key).second) return false;  // a key given twice, known or not
    const rd::Node& v = e.value;
    if (e.key == "backend") {
      if (!rd::read_string(v, out.backend, ctx, "a string")) return false;
    } else if (e.key == "model") {
      if (!rd::read_string(v, out.model, ctx, "a string")) return false;
    } else if (e.key == "vesk_started_server") {
      if (!rd::read_bool(v, out.vesk_started_server, ctx)) return false;
    } else if (e.key == "vesk_loaded_model") {
      if (!rd::read_bool(v, out.vesk_loaded_model, ctx)) return false;
    } else if (e.key == "pids") {
      const std::vector<rd::Node>* items = rd::expect_sequence(v, ctx);
      if (items == nullptr) return false;
      for (const rd::Node& item : *items) {
        // The range is checked before the narrowing cast: 99999999999 is above INT32_MAX
        // (2147483647) and rejects the whole record instead of turning into some other process id.
        // Negative ids pass here and are dropped later by pid_alive.
        if (item.kind != rd::Node::Kind::integer || item.integer < INT32_MIN ||
            item.integer > INT32_MAX) {
          return false;
        }
        out.pids.push_back(static_cast<std::int32_t>(item.integer));
      }
    }
  }
  return true;
}

// Plain only when every YAML reader takes the text for a string: other texts ("true", "yes",
// "0x1F", "~", "a: b") are written double-quoted.
bool plain_is_safe(const std::string& s) {
  // An empty plain scalar would read back as null, so the empty string needs its quotes.
  if (s.empty()) return false;
  const char c0 = s[0];
  // The first character rules out numbers, "~" and "-" at once: "0x1F" stops here, while
  // "/models/a" goes on to the next check.
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '/' || c0 == '_')) {
    return false;
  }
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '/';
    if (!ok) return false;
  }
  // Compared in lower case because YAML readers also take "True" or "NO" for booleans; such words
  // pass both character checks above.
  std::string lower = s;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* word : {"true", "false", "yes", "no", "on", "off", "y", "n", "null"}) {
    if (lower == word) return false;
  }
  return true;
}

void emit_string(YAML::Emitter& out, const std::string& s) {
  if (plain_is_safe(s)) {
    out << s;
  } else {
    out << YAML::DoubleQuoted << s;
  }
}

}  // namespace

namespace paths {

fs::path vesk_dir() {
  auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".vesk";
}
fs::path state_path() { return vesk_dir() / "mlx-server.yaml"; }
fs::path lock_path() { return vesk_dir() / "mlx-server.lock"; }

}  // namespace paths

namespace probe {

// Asks for the record file only; the lock file stays behind after the last user leaves and says
// nothing about registrations.
bool exists() {
  struct stat st;
  return ::stat(paths::state_path().c_str(), &st) == 0;
}

std::int32_t own_pid() { return static_cast<std::int32_t>(::getpid()); }

bool pid_alive(std::int32_t pid) {
  // 0 and negative ids name process groups to kill(2), never one process.
  if (pid <= 0) return false;
  return platform::pid_alive(static_cast<std::uint32_t>(pid));
}

}  // namespace probe

namespace store {

std::string to_yaml(const State& state) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "backend" << YAML::Value;
  emit_string(out, state.backend);
  out << YAML::Key << "model" << YAML::Value;
  emit_string(out, state.model);
  out << YAML::Key << "vesk_started_server" << YAML::Value << state.vesk_started_server;
  out << YAML::Key << "vesk_loaded_model" << YAML::Value << state.vesk_loaded_model;
  out << YAML::Key << "pids" << YAML::Value;
  // A block sequence shows itself only through its items, so an empty list is written in flow
  // style, as [].
  if (state.pids.empty()) {
    out << YAML::Flow;
  }
  out << YAML::BeginSeq;
  for (std::int32_t pid : state.pids) out << pid;
  out << YAML::EndSeq;
  out << YAML::EndMap;
  // An emitter error becomes the empty string, which save() takes as a sign to leave the existing
  // file alone.
  if (!out.good()) return {};
  return std::string(out.c_str()) + "\n";
}

// Both failures return a fresh State, so values read before the error never reach the caller.
State from_yaml(std::string_view text) {
  rd::Node root;
  record::ReadError err;
  if (!rd::parse_yaml(text, root, err)) return {};
  State s;
  if (!read_state(root, s)) return {};
  return s;
}

State load() {
  std::ifstream in(paths::state_path(), std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  const std::string body = text.str();
  if (!util::is_valid_utf8(body)) return {};
  return from_yaml(body);
}

void save(const State& state) {
  std::error_code ec;
  fs::create_directories(paths::vesk_dir(), ec);
  // The text is made before the file is opened, because opening with trunc already empties the old
  // record.
  const std::string text = to_yaml(state);
  if (text.empty()) return;
  std::ofstream out(paths::state_path(), std::ios::binary | std::ios::trunc);
  out << text;
}

namespace detail {

// When the open fails, fd_ stays -1 and the operation runs unlocked. Do not nest with_lock: each
// Lock opens the file anew, and flock treats the two descriptors as rivals, so the inner one would
// wait forever for the outer.
Lock::Lock() {
  std::error_code ec;
  fs::create_directories(paths::vesk_dir(), ec);
  // Close-on-exec: a server started while the lock is held must not keep it after we let go.
  fd_ = ::open(paths::lock_path().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  // A signal can interrupt the wait, so only EINTR is retried.
  while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

Lock::~Lock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

}  // namespace detail
}  // namespace store

void register_process(const std::string& label, const std::string& model, bool started,
                      bool loaded) {
  // Load and save share one lock; with a lock for each, two processes could read the same list and
  // the later save would erase the other's id.
  store::with_lock([&] {
    State s = store::load();
    s.backend = label;
    s.model = model;
    if (started) s.vesk_started_server = true;
    if (loaded) s.vesk_loaded_model = true;
    drop_dead(s.pids);
    const std::int32_t me = probe::own_pid();
    // Registering again keeps the old position. With [dead, parent] on file, the first call leaves
    // [parent, me] and a second call changes nothing in the list.
    if (std::find(s.pids.begin(), s.pids.end(), me) == s.pids.end()) s.pids.push_back(me);
    store::save(s);
  });
}

State deregister() {
  return store::with_lock([] {
    State s = store::load();
    const std::int32_t me = probe::own_pid();
    // Removes each copy of our own id, so a single call is enough even if the file lists it twice.
    std::erase_if(s.pids, [me](std::int32_t pid) { return pid == me || !probe::pid_alive(pid); });
    if (!s.pids.empty()) {
      store::save(s);
    } else {
      std::error_code ec;
      // Only the record goes. Deleting the lock file too could let one process hold the lock on
      // the removed file while another locks a newly created one.
      fs::remove(paths::state_path(), ec);
    }
    return s;
  });
}

State snapshot() {
  return store::with_lock([] {
    State s = store::load();
    // Prunes the copy only; the dead ids stay on disk until a later registration or deregistration
    // rewrites or removes the file.
    drop_dead(s.pids);
    return s;
  });
}

}  // namespace vesk::provider::mlx::registry
