// Watching the skill roots: a thread per watcher turns file-system changes under the roots into
// messages for the registry, which drains them between inputs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk/skills/entry.h"
#include "vesk/util/rt/channel.h"

namespace vesk::skills {

struct SkillWatchEvent {
  std::optional<std::string> skill;  // none: the change names no skill directory
};

// One change as the notifier reports it.
struct ChangeEvent {
  enum class Kind { Create, Remove, ModifyData, ModifyName, ModifyMetadata, Access, Other };
  Kind kind = Kind::Other;
  std::vector<std::filesystem::path> paths;
};

namespace watch_filter {

// The kind counts and one of the paths names a watched file.
bool event_needs_invalidation(const ChangeEvent& event);
// The final component is "SKILL.md" or "plugin.toml".
bool is_skill_watch_path(const std::filesystem::path& path);
// The directory holding the first watched file among the paths.
std::optional<std::string> skill_name_from_event(const ChangeEvent& event);

}  // namespace watch_filter

// A running watcher. Destroying it ends its thread and closes its descriptors, so a restart
// leaves nothing of the replaced watcher behind.
class SkillWatcher {
 public:
  ~SkillWatcher();
  SkillWatcher(const SkillWatcher&) = delete;
  SkillWatcher& operator=(const SkillWatcher&) = delete;

 private:
  friend std::unique_ptr<SkillWatcher> spawn_skill_watcher(std::vector<SkillRoot> roots,
                                                           rt::Sender<SkillWatchEvent> tx);
  SkillWatcher() = default;
  int stop_fd_ = -1;
  std::thread thread_;
};

// Watches every directory under the roots on a thread of its own; none (and the sender
// dropped) for an empty root list.
std::unique_ptr<SkillWatcher> spawn_skill_watcher(std::vector<SkillRoot> roots,
                                                  rt::Sender<SkillWatchEvent> tx);

}  // namespace vesk::skills
