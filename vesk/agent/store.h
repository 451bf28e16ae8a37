// The on-disk state of background agents: one directory per agent under the agents root, with
// its status record, conversation, inbox and event lines. Nothing is kept in memory; the worker
// and any number of `agent` commands share these files, serialised by the locks below.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/session/session.h"
#include "vesk/util/error.h"
#include "vesk/util/record/record.h"

namespace vesk::agent::store {

enum class AgentState { Running, NeedsInput, Done, Stopped };
// "running", "needs-input", "done", "stopped".
const char* state_name(AgentState s);

struct AgentMeta {
  std::string id;
  std::string label;
  AgentState state = AgentState::Running;
  std::optional<std::string> waiting_for;
  std::string provider;
  std::string model;
  std::optional<std::string> parent;
  std::optional<std::uint32_t> pid;
  bool operator==(const AgentMeta&) const = default;

  static void describe(::vesk::record::Fields<AgentMeta>& f);
};

// $VESK_AGENTS_ROOT when set to valid UTF-8 (an empty value too, meaning the working
// directory), else ~/.vesk/agents (or ./.vesk/agents without a home). Computed at every call.
std::filesystem::path agents_root();
std::filesystem::path agent_dir(const std::string& id);
std::filesystem::path meta_path(const std::string& id);
std::filesystem::path session_path(const std::string& id);
std::filesystem::path inbox_path(const std::string& id);
std::filesystem::path events_path(const std::string& id);

// Decoding without the file, for the callers that already hold the text.
Result<AgentMeta> parse_meta(const std::filesystem::path& path, std::string_view text);
Result<std::string> encode_meta(const AgentMeta& meta);

Result<AgentMeta> load_meta(const std::string& id);
Result<void> save_meta(const AgentMeta& meta);
Result<session::Session> load_session(const std::string& id);
Result<void> save_session(const std::string& id, const session::Session& session);
// Entries of the root holding a meta.toml, sorted by bytes; empty when the root is unreadable.
std::vector<std::string> list_agent_ids();
bool pid_alive(std::uint32_t pid);

// Serialises the read-change-write cycles of every process on one agent's meta.toml and
// inbox.jsonl: an exclusive lock on `files.lock` in the agent directory, blocking until it is
// free. Taking it again on the same thread while held is a no-op, so a command can hold it
// around several store calls that take it themselves.
class FilesLock {
 public:
  static Result<FilesLock> acquire(const std::string& id);
  FilesLock(FilesLock&& o) noexcept;
  FilesLock& operator=(FilesLock&&) = delete;
  ~FilesLock();

 private:
  FilesLock(std::string key, int fd) : key_(std::move(key)), fd_(fd) {}
  std::string key_;
  int fd_ = -1;  // -1 when an outer lock of this thread covers it
};

// One worker per agent: the worker holds a record lock on `worker.lock` in the agent directory
// for its whole life. The kernel drops it when the process ends, however it ends.
class WorkerLock {
 public:
  // None when another process holds it already.
  static Result<std::optional<WorkerLock>> try_acquire(const std::string& id);
  WorkerLock(WorkerLock&& o) noexcept;
  WorkerLock& operator=(WorkerLock&&) = delete;
  ~WorkerLock();
  // Gives the lock up now.
  void release();

 private:
  explicit WorkerLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The process holding the agent's worker lock, if any. This is the only liveness test of a
// worker: a recorded pid may since name an unrelated process.
std::optional<pid_t> worker_holder(const std::string& id);
// A worker that was started but has not taken the lock yet: the spawner notes the child's pid
// (under the files lock), the worker clears the note once it holds the worker lock. A noted pid
// counts only while it is alive and still runs this agent's worker.
Result<void> note_worker_starting(const std::string& id, pid_t pid);
void clear_worker_starting(const std::string& id);
std::optional<pid_t> worker_starting(const std::string& id);

}  // namespace vesk::agent::store
