// Assembling a conversation: permission rules and mode, the engine, the session with its git
// branch, memory, skills and user commands, in one BootContext.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vesk/cli/cli.h"
#include "vesk/config/load.h"
#include "vesk/engine/engine.h"
#include "vesk/memory/memory_runtime.h"
#include "vesk/provider/provider.h"
#include "vesk/repl/commands/command_registry.h"
#include "vesk/session/session.h"
#include "vesk/skills/skills.h"

namespace vesk::app {

struct BootContext {
  std::unique_ptr<engine::Engine> engine;
  session::Session session;
  skills::SkillRegistry skills;
  repl::commands::CommandRegistry user_commands;
};

// The note the engine's prompt carries when memory is off.
extern const char* const kMemoryDisabledNote;

// Cannot fail: every step that can falls back.
BootContext bootstrap(const config::LoadedConfig& loaded, std::unique_ptr<provider::Provider> p,
                      const Cli& cli);

// Prints the answer to the legacy --remote option; true when it was given.
bool handle_remote_flag(const Cli& cli, std::ostream& out, std::ostream& err);

}  // namespace vesk::app
