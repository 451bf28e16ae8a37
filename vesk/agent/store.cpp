/*
 * Turns an agent id into paths under the agents root and reads, writes and locks the files there.
 * Savers create the agent's directory, encode the whole record and pass the text to an atomic
 * write; loaders turn failures into errors that name the path. Neither takes a lock, so a caller
 * that reads, changes and writes back holds a FilesLock across the whole cycle. A worker shows
 * itself first through the worker.starting note and then through its record lock on worker.lock.
 * The one thing remembered between calls is the set of files locks each thread holds.
 */
#include "vesk/agent/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "vesk/session/session_file.h"
#include "vesk/session/storage.h"
#include "vesk/util/atomic.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::agent::store {
namespace fs = std::filesystem;

const char* state_name(AgentState s) {
  switch (s) {
    case AgentState::Running:
      return "running";
    case AgentState::NeedsInput:
      return "needs-input";
    case AgentState::Done:
      return "done";
    case AgentState::Stopped:
      return "stopped";
  }
  // The switch returns for each enumerator, so this is reached only by a value cast from outside
  // the enum.
  return "running";
}

// Fields are written in the order given here. A file without a label, provider or model still
// loads, with an empty string, while one without a state is refused. Optional fields that are
// unset are left out of the file.
void AgentMeta::describe(::vesk::record::Fields<AgentMeta>& f) {
  f.name("AgentMeta");
  f.field("id", &AgentMeta::id);
  f.field("label", &AgentMeta::label).or_default();
  // These strings are matched exactly, so "Done" is refused. They must stay in step with
  // state_name.
  f.field("state", &AgentMeta::state,
          ::vesk::record::variants<AgentState>({{"running", AgentState::Running},
                                                {"needs-input", AgentState::NeedsInput},
                                                {"done", AgentState::Done},
                                                {"stopped", AgentState::Stopped}}));
  f.field("waiting_for", &AgentMeta::waiting_for);
  f.field("provider", &AgentMeta::provider).or_default();
  f.field("model", &AgentMeta::model).or_default();
  f.field("parent", &AgentMeta::parent);
  f.field("pid", &AgentMeta::pid);
}

namespace {

std::string io_text(const std::error_code& ec) { return Error::io(ec).message(); }

// A directory that already exists is no error, so savers call this each time.
Result<void> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::cli("mkdir " + dir.string() + ": " + io_text(ec)));
  return {};
}

}  // namespace

fs::path agents_root() {
  if (const char* v = std::getenv("VESK_AGENTS_ROOT"); v != nullptr && util::is_valid_utf8(v)) {
    return fs::path(v);
  }
  const auto home = platform::home_dir();
  return (home ? *home : fs::path(".")) / ".vesk" / "agents";
}

fs::path agent_dir(const std::string& id) { return agents_root() / id; }
fs::path meta_path(const std::string& id) { return agent_dir(id) / "meta.toml"; }
fs::path session_path(const std::string& id) { return agent_dir(id) / "session.toml"; }
fs::path inbox_path(const std::string& id) { return agent_dir(id) / "inbox.jsonl"; }
fs::path events_path(const std::string& id) { return agent_dir(id) / "events.jsonl"; }

Result<AgentMeta> parse_meta(const fs::path& path, std::string_view text) {
  auto meta = ::vesk::record::read_toml<AgentMeta>(text);
  if (!meta) {
    const auto& e = meta.error();
    // The message stands in when the reader left its text empty, so that something follows the
    // path.
    return fail(Error::config(path.string() + ": " + (e.text.empty() ? e.message : e.text)));
  }
  return std::move(*meta);
}

Result<std::string> encode_meta(const AgentMeta& meta) {
  auto text = ::vesk::record::write_toml(meta);
  if (!text) return fail(Error::cli("encode meta.toml: " + text.error()));
  return std::move(*text);
}

Result<AgentMeta> load_meta(const std::string& id) {
  const fs::path path = meta_path(id);
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  // A stream can open on a directory and fail only when read, which would pass empty text to the
  // parser and blame the record's contents. The directory test reports a read failure instead.
  if (!in || fs::is_directory(path, ec)) {
    const int err = errno != 0 ? errno : EIO;
    return fail(Error::cli("read " + path.string() + ": " + Error::io(err).message()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_meta(path, text.str());
}

// The target directory comes from meta.id, so saving under a changed id writes a second record and
// leaves the first in place. Encoding comes before the write, so a record that cannot be encoded
// leaves the existing file alone.
Result<void> save_meta(const AgentMeta& meta) {
  if (auto made = make_dir(agent_dir(meta.id)); !made) return made;
  auto text = encode_meta(meta);
  if (!text) return fail(std::move(text.error()));
  const fs::path path = meta_path(meta.id);
  if (auto w = util::atomic_write(path, *text); !w) {
    return fail(Error::cli("write " + path.string() + ": " + io_text(w.error())));
  }
  return {};
}

Result<session::Session> load_session(const std::string& id) {
  const fs::path path = session_path(id);
  auto s = session::load_from_file(path);
  // Absent and malformed files give the same message; the underlying cause is dropped.
  if (!s) return fail(Error::cli("missing or invalid session at " + path.string()));
  return std::move(*s);
}

// The directory is chosen by the id argument, not by the id inside the session.
Result<void> save_session(const std::string& id, const session::Session& s) {
  if (auto made = make_dir(agent_dir(id)); !made) return made;
  auto text = session::to_toml(session::SessionFile::from_session(s));
  if (!text) return fail(Error::cli("encode session.toml: " + text.error()));
  const fs::path path = session_path(id);
  if (auto w = util::atomic_write(path, *text); !w) {
    return fail(Error::cli("write " + path.string() + ": " + io_text(w.error())));
  }
  return {};
}

std::vector<std::string> list_agent_ids() {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(agents_root(), ec);
  if (ec) return ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code stat_ec;
    // A separate error code keeps one entry that cannot be examined from ending the scan; it is
    // skipped as having no record.
    if (!fs::is_regular_file(it->path() / "meta.toml", stat_ec)) continue;
    ids.push_back(util::to_utf8_lossy(it->path().filename().native()));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool pid_alive(std::uint32_t pid) { return platform::pid_alive(pid); }

// ---- locks ----

namespace {

// Lock files this thread holds, so that nested acquisitions do not wait on themselves.
thread_local std::set<std::string> t_held;

Result<int> open_lock_file(const std::string& id, const char* name) {
  const fs::path dir = agent_dir(id);
  if (auto made = make_dir(dir); !made) return fail(std::move(made.error()));
  const fs::path path = dir / name;
  // Read-write because a write record lock needs a descriptor open for writing. Close-on-exec
  // matters for files.lock: an flock belongs to the open file, so a program started meanwhile
  // would inherit it and keep the lock held.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::cli("open " + path.string() + ": " + Error::io(errno).message()));
  return fd;
}

}  // namespace

Result<FilesLock> FilesLock::acquire(const std::string& id) {
  std::string key = (agent_dir(id) / "files.lock").string();
  // A second open of the same file conflicts with the first even within one process, so a nested
  // flock would wait for ever. The key is the full path, so a changed root counts as a different
  // lock.
  if (t_held.contains(key)) return FilesLock(std::move(key), -1);
  auto fd = open_lock_file(id, "files.lock");
  if (!fd) return fail(std::move(fd.error()));
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(*fd);
    return fail(Error::cli("lock " + key + ": " + Error::io(err).message()));
  }
  // Recorded only once the lock is held; a key left by a failed attempt would let the next one
  // through without locking.
  t_held.insert(key);
  return FilesLock(std::move(key), *fd);
}

// The source keeps -1, so its destructor neither forgets the key nor closes the descriptor.
FilesLock::FilesLock(FilesLock&& o) noexcept : key_(std::move(o.key_)), fd_(o.fd_) { o.fd_ = -1; }

// Nested guards hold -1 and do nothing here, so the outermost guard must outlive them. It must
// also end on the thread that acquired it, since t_held belongs to that thread.
FilesLock::~FilesLock() {
  if (fd_ < 0) return;
  t_held.erase(key_);
  ::close(fd_);
}

Result<std::optional<WorkerLock>> WorkerLock::try_acquire(const std::string& id) {
  auto fd = open_lock_file(id, "worker.lock");
  if (!fd) return fail(std::move(fd.error()));
  // Zeroed start and length cover the whole file, however long it grows. Record locks belong to
  // the process, so a second attempt from the same process would succeed rather than report a
  // holder.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(*fd, F_SETLK, &fl) != 0) {
    const int err = errno;
    ::close(*fd);
    // POSIX allows either code for a lock held elsewhere; other codes are real failures.
    if (err == EACCES || err == EAGAIN) return std::optional<WorkerLock>();
    return fail(Error::cli("lock worker.lock: " + Error::io(err).message()));
  }
  return std::optional<WorkerLock>(WorkerLock(*fd));
}

WorkerLock::WorkerLock(WorkerLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

WorkerLock::~WorkerLock() {
  if (fd_ >= 0) ::close(fd_);
}

void WorkerLock::release() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the lock as given up, so the destructor does not close a descriptor number that may have
  // been reused.
  fd_ = -1;
}

std::optional<pid_t> worker_holder(const std::string& id) {
  const fs::path path = agent_dir(id) / "worker.lock";
  // Opened for reading only, and never locked: a test must not disturb the holder. Closing this
  // descriptor would drop a record lock this process holds on the file, but the only holder of
  // one is the worker, which never asks.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // The kernel overwrites fl with a conflicting lock and its owner's pid, or sets the type to
  // F_UNLCK when there is none. The caller's own locks do not conflict, so a worker asking about
  // itself sees no holder.
  const int rc = ::fcntl(fd, F_GETLK, &fl);
  ::close(fd);
  if (rc != 0 || fl.l_type == F_UNLCK || fl.l_pid <= 0) return std::nullopt;
  return fl.l_pid;
}

namespace {

// Arguments in this file each end in a NUL, so "vesk\0agent\0worker\0a\0" gives four strings. A
// process that is gone gives an empty list.
std::vector<std::string> cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

fs::path starting_path(const std::string& id) { return agent_dir(id) / "worker.starting"; }

}  // namespace

Result<void> note_worker_starting(const std::string& id, pid_t pid) {
  if (auto w = util::atomic_write(starting_path(id), std::to_string(pid) + "\n"); !w) {
    return fail(Error::cli("write " + starting_path(id).string() + ": " + io_text(w.error())));
  }
  return {};
}

void clear_worker_starting(const std::string& id) {
  std::error_code ec;
  fs::remove(starting_path(id), ec);
}

std::optional<pid_t> worker_starting(const std::string& id) {
  std::ifstream in(starting_path(id));
  long pid = 0;
  // The range is checked before the value is narrowed to pid_t. A missing, empty or non-numeric
  // note also ends here.
  if (!(in >> pid) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  if (!pid_alive(static_cast<std::uint32_t>(pid))) return std::nullopt;
  const auto args = cmdline_of(static_cast<pid_t>(pid));
  // The pid may have passed to another process since the note was written, so the command line
  // must match too. For id "a", the words after the program name must be exactly "agent worker a";
  // the program name is not compared.
  if (args.size() != 4 || args[1] != "agent" || args[2] != "worker" || args[3] != id) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

}  // namespace vesk::agent::store
