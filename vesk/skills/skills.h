// The skills of one session: found under the skill roots, kept in catalogue order, refreshed
// when the watcher reports changed skill files, and listed for the model in the catalogue.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/skills/cache.h"
#include "vesk/skills/entry.h"
#include "vesk/skills/watch.h"
#include "vesk/util/rt/channel.h"

namespace vesk::skills {

// Owned by the session's loop; no lock. The watcher's thread only sends through the channel.
class SkillRegistry {
 public:
  SkillRegistry() = default;
  // A registry holding exactly these entries, with no roots and no watcher.
  explicit SkillRegistry(std::vector<SkillEntry> entries) : entries_(std::move(entries)) {}
  SkillRegistry(SkillRegistry&&) = default;
  SkillRegistry& operator=(SkillRegistry&&) = default;

  // Reads the description cache, scans the roots for `start` and starts the watcher.
  static SkillRegistry load(const std::optional<std::filesystem::path>& start);
  // Scans every root again for `start`; the watcher keeps its roots.
  void reload(const std::optional<std::filesystem::path>& start);

  const std::vector<SkillEntry>& skills() const { return entries_; }
  const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
  const DescriptionCache& cache() const { return cache_; }
  bool watching() const { return watcher_.has_value(); }

  // The first entry named exactly `name` (case counts).
  const SkillEntry* find(std::string_view name) const;
  // Entries whose names begin with `prefix`, ASCII case ignored, in registry order.
  std::vector<const SkillEntry*> prefix_matches(std::string_view prefix) const;
  // The whole SKILL.md as stored; none when it cannot be read as UTF-8 text.
  static std::optional<std::string> read_body(const SkillEntry& entry);

  // (Re)starts the watcher on the roots found for the registry's start directory.
  void start_watcher();
  // Applies every change the watcher reported since the last call: restarts the watcher,
  // drops the changed skills' cached descriptions and rescans. Returns at once when none is
  // pending.
  void poll_watcher();

 private:
  // Starts a watcher on the current roots and ends the previous one; returns the previous
  // receiving side so that what it still holds can be taken.
  std::optional<rt::Receiver<SkillWatchEvent>> replace_watcher();

  std::optional<rt::Receiver<SkillWatchEvent>> watcher_;
  std::unique_ptr<SkillWatcher> watch_thread_;
  std::vector<SkillEntry> entries_;
  std::optional<std::filesystem::path> cwd_;
  DescriptionCache cache_;
};

// The catalogue offered to the model: a header and a line per native skill within 8000 bytes,
// then the delegate skills' names and the count of lines left out; "" without skills.
std::string build_catalog(const SkillRegistry& registry);

}  // namespace vesk::skills
