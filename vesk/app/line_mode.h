// The line-mode front end (`--json` without a prompt): output scrolls above an editor line and
// status bar kept at the bottom of the terminal; input comes from the reader thread.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "vesk/config/load.h"
#include "vesk/engine/engine.h"
#include "vesk/repl/commands/command_registry.h"
#include "vesk/repl/handlers/handlers.h"
#include "vesk/repl/input/input.h"
#include "vesk/session/session.h"
#include "vesk/skills/skills.h"
#include "vesk/util/error.h"

namespace vesk::app {

namespace line_mode {
// The built-in command names, sorted, for the palette under the editor.
std::vector<std::string> command_names();
// Every line goes to the slash-command dispatcher, without a terminal-event receiver: a command
// that reads keys or a line takes them through the reader's hand-over.
repl::handlers::CommandRunner command_runner(engine::Engine& engine, session::Session& session,
                                             const config::LoadedConfig& loaded,
                                             skills::SkillRegistry& skills,
                                             repl::commands::CommandRegistry& commands);
// The commands' palette under the prompt line, drawn through `lm`'s terminal.
repl::handlers::LineMode::UnderPalette under_palette(repl::handlers::LineMode& lm,
                                                     const skills::SkillRegistry& skills);
}  // namespace line_mode

namespace key_dispatch {
// Maps one Bytes event to its handler; End when the session should end.
Result<repl::handlers::Flow> dispatch_key(repl::handlers::LineMode& lm,
                                          const repl::input::events::Bytes& ev);
}  // namespace key_dispatch

namespace one_shot {
// The status line, then the loop over the reader's events until end of input, Ctrl+D, a
// quitting command or a handler's error. The terminal is put back on every way out.
Result<void> run_json_repl(engine::Engine& engine, session::Session& session,
                           skills::SkillRegistry& skills, const config::LoadedConfig& loaded,
                           const std::string& model_name, std::ostream& out,
                           repl::commands::CommandRegistry& commands);
// The loop alone over a given event source and terminal (tests drive it with a channel).
Result<void> event_loop(repl::handlers::LineMode& lm, skills::SkillRegistry& skills,
                        rt::Receiver<repl::input::InputEvent>& rx);
}  // namespace one_shot

}  // namespace vesk::app
