// User-command registry.
#include "vesk/repl/commands/command_registry.h"

namespace vesk::repl::commands {

CommandRegistry CommandRegistry::load(const std::filesystem::path& workdir) {
  (void)workdir;
  return CommandRegistry{};
}

}  // namespace vesk::repl::commands
