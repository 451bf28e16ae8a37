// User commands defined in Markdown files under .vesk/commands of the working directory and of
// the home directory: a front matter with the command's name and description, and a body that
// becomes the prompt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::repl::commands {

struct CommandEntry {
  std::string name;  // without slash; never empty
  std::string description;
  std::filesystem::path path;
  std::string body;
};
using UserCommand = CommandEntry;

class CommandRegistry {
 public:
  static CommandRegistry load(const std::filesystem::path& workdir);
  // Replaces the entries by the commands found for `workdir`.
  void reload(const std::filesystem::path& workdir);
  const std::vector<CommandEntry>& commands() const { return commands_; }
  const CommandEntry* find(std::string_view name) const;
  // "$ARGUMENTS" by the whole argument text, then "$0", "$1", … by its words in turn.
  static std::string render(const CommandEntry& entry, std::string_view args);

  std::vector<CommandEntry> commands_;
};

namespace commands_fs::loader {
struct Frontmatter {
  std::string name;
  std::string description;
  std::string body;
};
std::optional<Frontmatter> parse_frontmatter(std::string_view text);
std::optional<CommandEntry> load_command(const std::filesystem::path& path);
void scan_recursive(const std::filesystem::path& dir, std::vector<CommandEntry>& out);
std::vector<CommandEntry> scan(const std::filesystem::path& dir);
std::vector<CommandEntry> scan_dirs(const std::vector<std::filesystem::path>& dirs);
}  // namespace commands_fs::loader

}  // namespace vesk::repl::commands
