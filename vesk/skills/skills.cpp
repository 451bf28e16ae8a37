// Skill registry.
#include "vesk/skills/skills.h"

namespace vesk::skills {

SkillRegistry SkillRegistry::load(const std::optional<std::filesystem::path>& project_dir) {
  (void)project_dir;
  return SkillRegistry{};
}

std::string build_catalog(const SkillRegistry& registry) {
  if (registry.skills().empty()) return {};
  std::string out = "Available skills (type /<name> to invoke):";
  for (const auto& s : registry.skills()) out += "\n- /" + s.name + ": " + s.description;
  return out;
}

}  // namespace vesk::skills
