// What the file tools have seen: the modification time of every file they read or wrote, and
// the active file that path-less edits fall back to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::tool::state {

using Millis = unsigned __int128;

struct FileState {
  Millis mtime_ms = 0;
};

class ReadFileState {
 public:
  std::optional<FileState> get(const std::filesystem::path& path) const;
  void set(const std::filesystem::path& path, Millis mtime_ms);

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, FileState> entries_;
};

// The file's modification time in whole milliseconds since the epoch (0 before it); absent when
// its metadata cannot be read.
std::optional<Millis> get_mtime_ms(const std::filesystem::path& path);

// Every engine of the process keeps its own memory, so that a read in one engine never lets
// another engine overwrite the file, nor turns it into that engine's active file. The calls on
// a thread use the engine its innermost live scope names; with no scope they use engine 0.
class EngineScope {
 public:
  explicit EngineScope(std::uint64_t engine_id);
  ~EngineScope();
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  std::uint64_t previous_;
};
std::uint64_t current_engine();

// The read-state of the current engine (its FILE_STATE).
ReadFileState& file_state();

// The stale message when the file is tracked and its modification time on disk is now later
// than the tracked one.
std::optional<std::string> stale_error(const std::filesystem::path& path);
// After a successful read: the path becomes active and its time is remembered.
void record_read(const std::filesystem::path& path);
// After a tool wrote the file: the path becomes active and its new time is remembered.
void record_write(const std::filesystem::path& path);
bool is_tracked(const std::filesystem::path& path);
void note_active(const std::filesystem::path& path);
std::optional<std::filesystem::path> active_file();

}  // namespace vesk::tool::state
