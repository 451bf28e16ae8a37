// What discovery finds: the skill roots and the skills inside them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::skills {

struct SkillRoot {
  std::filesystem::path path;  // as joined from its base directory, not canonicalised
  // The outside agent program that serves this root's skills; none for our own roots.
  std::optional<std::string> delegate;
};

// Where a skill comes from: injected by us (no delegate) or handed to an outside program.
struct SkillSource {
  std::optional<std::string> delegate;

  static SkillSource native() { return {}; }
  static SkillSource delegated(std::string program) { return {std::move(program)}; }
  bool is_native() const { return !delegate; }
  bool operator==(const SkillSource&) const = default;
};

struct PluginManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  bool operator==(const PluginManifest&) const = default;
};

struct SkillEntry {
  std::string name;
  std::string description;
  std::filesystem::path path;  // the skill's SKILL.md
  std::optional<PluginManifest> manifest;
  SkillSource source;
};

}  // namespace vesk::skills
