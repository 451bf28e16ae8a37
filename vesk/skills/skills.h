// The skill registry and the skills catalogue offered in the engine's context. Skill files are
// not read from the skill roots in this build, so the registry a session loads holds no skill;
// the operations below work on whatever entries the registry is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::skills {

struct Skill {
  std::string name;
  std::string description;
  std::filesystem::path path;           // the skill's SKILL.md
  std::optional<std::string> delegate;  // the outside program of a delegate skill
};

class SkillRegistry {
 public:
  SkillRegistry() = default;
  explicit SkillRegistry(std::vector<Skill> skills) : skills_(std::move(skills)) {}
  // No skill search root is read yet: the registry comes back empty.
  static SkillRegistry load(const std::optional<std::filesystem::path>& project_dir);
  const std::vector<Skill>& skills() const { return skills_; }
  // The first skill named exactly `name`.
  const Skill* find(std::string_view name) const;
  // Skills whose names begin with `prefix`, ASCII case ignored, in registry order.
  std::vector<const Skill*> prefix_matches(std::string_view prefix) const;
  // The whole skill file as UTF-8 text; none when it cannot be read.
  static std::optional<std::string> read_body(const Skill& skill);
  // Scans the skill roots for `workdir` again and replaces the entries.
  void reload(const std::filesystem::path& workdir);
  // Applies the changes the skill files' watcher reported; no skill files are read yet, so
  // there is nothing to apply.
  void poll_watcher() {}

 private:
  std::vector<Skill> skills_;
};

// "" for a registry without skills.
std::string build_catalog(const SkillRegistry& registry);

// A skill directory that carries a command.toml: a program run in place of a prompt.
namespace command_skill {

struct CommandSkill {
  std::string name;
  std::string description;
  std::filesystem::path dir;
  std::filesystem::path run;  // resolved against dir
  bool interactive = false;
  bool args_passthrough = false;
};

// None when command.toml is missing, unreadable or invalid, or when `run` is absolute, has a
// ".." component or names no existing file.
std::optional<CommandSkill> load_from_skill_dir(const std::filesystem::path& dir,
                                                std::string_view fallback_description);
// Runs the program in the skill directory; its output is captured unless it is interactive.
Result<void> run(const CommandSkill& skill, const std::optional<std::string>& args);

}  // namespace command_skill

}  // namespace vesk::skills
