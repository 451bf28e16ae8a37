// User commands defined in files. Command files are not read in this build, so the registry a
// session loads holds no command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::repl::commands {

struct UserCommand {
  std::string name;
  std::string description;
  std::string body;
};

class CommandRegistry {
 public:
  static CommandRegistry load(const std::filesystem::path& workdir);
  const std::vector<UserCommand>& commands() const { return commands_; }

 private:
  std::vector<UserCommand> commands_;
};

}  // namespace vesk::repl::commands
