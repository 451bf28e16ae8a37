// Command skills: a skill directory whose command.toml names a program that runs in place of a
// model turn. The file is read afresh at every use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::command_skill {

struct CommandSkill {
  std::string name;  // label in messages
  std::string description;
  std::filesystem::path program;  // the skill directory joined with `run`
  std::filesystem::path dir;
  bool interactive = true;
  bool args_passthrough = true;
};

// None when command.toml is missing or invalid, or its `run` leaves the directory, is empty,
// has an empty component or names no regular file.
std::optional<CommandSkill> load_from_skill_dir(const std::filesystem::path& dir,
                                                std::string_view fallback_description);

// Shell-style words: quotes group, backslashes escape, nothing is expanded. None on an
// unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> split_words(std::string_view text);

// The arguments a run passes for the typed text.
std::vector<std::string> arguments(const CommandSkill& skill,
                                   const std::optional<std::string>& text);

// Runs the program itself (no shell, no PATH search) in the skill directory.
Result<void> run(const CommandSkill& skill, const std::optional<std::string>& text);

// The program shares this program's terminal and streams.
Result<void> run_interactive(const std::vector<std::string>& argv, const CommandSkill& skill);
// The program reads an empty input; what it writes is shown once it has ended.
Result<void> run_captured(const std::vector<std::string>& argv, const CommandSkill& skill);

}  // namespace vesk::command_skill
