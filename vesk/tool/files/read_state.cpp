// Per-engine read-state and active file, and the staleness test over modification times.
#include "vesk/tool/files/read_state.h"

#include <sys/stat.h>

#include <memory>
#include <unordered_map>

namespace vesk::tool::state {
namespace fs = std::filesystem;
namespace {

// Remembers, for each engine, the modification times of files the tools read or wrote, and its
// active file. A thread-local id, set through EngineScope, selects the engine; memory() finds or
// creates that engine's record, and the free functions below work on it. The times stored by
// record_read and record_write are what stale_error later compares with the disk.
thread_local std::uint64_t t_engine = 0;

struct EngineMemory {
  ReadFileState files;
  std::mutex active_mutex;
  std::optional<fs::path> active;
};

// The outer lock guards the table of engines; each engine's map has its own lock inside.
std::mutex g_outer;
std::unordered_map<std::uint64_t, std::unique_ptr<EngineMemory>>& engines() {
  static std::unordered_map<std::uint64_t, std::unique_ptr<EngineMemory>> m;
  return m;
}

// The reference is used after the lock is gone. That holds because records are not erased here and
// the unique_ptr keeps each one at a fixed address when the table grows.
EngineMemory& memory() {
  std::lock_guard lock(g_outer);
  auto& slot = engines()[t_engine];
  if (!slot) slot = std::make_unique<EngineMemory>();
  return *slot;
}

// std::to_string has no overload for 128-bit integers. Digits come out last first and are put in
// front: 120 builds "0", "20", "120".
std::string u128_text(Millis v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

}  // namespace

std::optional<FileState> ReadFileState::get(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ReadFileState::set(const fs::path& path, Millis mtime_ms) {
  std::lock_guard lock(mutex_);
  entries_[path] = FileState{mtime_ms};
}

std::optional<Millis> get_mtime_ms(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return Millis{0};
  // Widened before multiplying; 5 s and 7900000 ns give 5007, the fraction being cut off.
  return Millis(static_cast<std::uint64_t>(st.st_mtim.tv_sec)) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

EngineScope::EngineScope(std::uint64_t engine_id) : previous_(t_engine) { t_engine = engine_id; }
EngineScope::~EngineScope() { t_engine = previous_; }
std::uint64_t current_engine() { return t_engine; }

ReadFileState& file_state() { return memory().files; }

std::optional<std::string> stale_error(const fs::path& path) {
  auto tracked = file_state().get(path);
  if (!tracked) return std::nullopt;
  auto now = get_mtime_ms(path);
  // An equal or earlier time is not stale, nor is a file whose time cannot be read now.
  if (!now || *now <= tracked->mtime_ms) return std::nullopt;
  return "file changed on disk after it was last read (mtime " + u128_text(*now) + " > tracked " +
         u128_text(tracked->mtime_ms) + "): re-read '" + path.string() + "' before editing";
}

void record_read(const fs::path& path) {
  // The path becomes active even if its time cannot be read; an older remembered time then stays.
  note_active(path);
  if (auto t = get_mtime_ms(path)) file_state().set(path, *t);
}

void record_write(const fs::path& path) { record_read(path); }

bool is_tracked(const fs::path& path) { return file_state().get(path).has_value(); }

void note_active(const fs::path& path) {
  EngineMemory& m = memory();
  std::lock_guard lock(m.active_mutex);
  m.active = path;
}

std::optional<fs::path> active_file() {
  EngineMemory& m = memory();
  std::lock_guard lock(m.active_mutex);
  return m.active;
}

}  // namespace vesk::tool::state
