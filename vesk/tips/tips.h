// Tips: short hints from ~/.vesk/tips/*.toml that the full-screen session shows as notices, and
// the state file that spaces them out across sessions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vesk/config/types.h"

namespace vesk::tips {

struct TipEntry {
  std::string id;
  std::string text;
  std::vector<std::string> tags;
  std::filesystem::path path;
  std::uint32_t cooldown_sessions = 2;
};

struct TipsState {
  std::uint32_t startup_count = 0;
  std::map<std::string, std::uint32_t> shown_at;
  std::uint64_t sequential_index = 0;
  std::uint32_t turns_since_tip = 0;
};

namespace paths {
std::optional<std::filesystem::path> user_dir();    // ~/.vesk/tips
std::optional<std::filesystem::path> state_path();  // ~/.vesk/tips-state.toml
}  // namespace paths

namespace discover {
// The tips of ~/.vesk/tips, sorted by id as bytes; read afresh on every call.
std::vector<TipEntry> discover_all();
// Adds the tips of one directory (not its subdirectories); a later id replaces an earlier one.
void discover_dir(const std::filesystem::path& dir, std::map<std::string, TipEntry>& out);
}  // namespace discover

std::vector<TipEntry> list_all();

namespace history {
// The state file's content, or the defaults for a missing, unreadable or invalid file.
TipsState load_from_disk();
// The state as TOML text.
std::string render(const TipsState& s);
void persist();
std::uint32_t bump_startup();
void record_shown(const std::string& id, std::uint32_t startup_count);
std::uint32_t current_startup_count();
std::size_t next_sequential_index(std::size_t n);
std::uint32_t bump_turn();
std::uint32_t sessions_since_shown(const std::string& id, std::uint32_t current);
std::unique_lock<std::mutex> lock_state(TipsState*& state);
// Forgets the in-memory state, so the next use reads the file again (tests).
void reset_for_tests();
}  // namespace history

namespace scheduler {
std::optional<TipEntry> pick_next(const std::string& mode, std::uint32_t current);
}  // namespace scheduler

namespace context {
// The first installation wins.
void install_config(const config::TipsConfig& cfg);
config::TipsConfig cfg();
// The installed settings, or nothing while none are.
std::optional<config::TipsConfig> installed();
void reset_for_tests();
}  // namespace context

// The catalogue listing of "/settings tips".
void print_catalog();
void print_catalog(std::ostream& out);

}  // namespace vesk::tips
