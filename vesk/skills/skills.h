// The skill registry and the skills catalogue offered in the engine's context. Skill files are
// not read in this build, so the registry a session loads holds no skill.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::skills {

struct Skill {
  std::string name;
  std::string description;
};

class SkillRegistry {
 public:
  // No skill search root is read yet: the registry comes back empty.
  static SkillRegistry load(const std::optional<std::filesystem::path>& project_dir);
  const std::vector<Skill>& skills() const { return skills_; }
  // Applies the changes the skill files' watcher reported; no skill files are read yet, so
  // there is nothing to apply.
  void poll_watcher() {}

 private:
  std::vector<Skill> skills_;
};

// "" for a registry without skills.
std::string build_catalog(const SkillRegistry& registry);

}  // namespace vesk::skills
