// Finding the skill roots and the skills inside one root.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vesk/skills/entry.h"

namespace vesk::skills::discover {

// ".vesk/skills" and ".agents/skills" of `start` and each of its ancestors, then the home
// roots; deepest first, ties in the order offered. A delegate root whose program `which`
// cannot find is dropped with a yellow line on standard error.
std::vector<SkillRoot> discover_roots(const std::optional<std::filesystem::path>& start);

// Appends `candidate` when it is an existing directory not seen before (by canonical path).
void push_if_dir(std::vector<SkillRoot>& roots, std::set<std::filesystem::path>& seen,
                 const std::filesystem::path& candidate,
                 const std::optional<std::string>& delegate);

// The listed entry's name when it may be a skill: not hidden and not a backup copy.
std::optional<std::string> candidate_name(const std::filesystem::path& entry);

// True when `dir` holds a regular SKILL.md (links followed).
bool has_skill_file(const std::filesystem::path& dir);

// The directory's plugin.toml; a manifest named after the directory when there is none, and
// none when it cannot be read or is invalid.
std::optional<PluginManifest> load_plugin_manifest(const std::filesystem::path& dir);

// The skills of one root in listing order, with fallback descriptions and manifests.
std::vector<SkillEntry> scan_skill_dir(const std::filesystem::path& root);

}  // namespace vesk::skills::discover
