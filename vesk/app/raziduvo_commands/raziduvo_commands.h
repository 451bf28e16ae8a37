// `vesk raziduvo`: the on/off switch, the gate while staging is off, the word table and the
// readers of its positional arguments.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::app::raziduvo_commands {

using Args = std::vector<std::string>;

namespace toggle {
namespace is_always_allowed {
// The words that run while staging is off.
bool is_always_allowed(std::string_view word);
}  // namespace is_always_allowed
namespace run {
// "on" and "off": false for any other word.
Result<bool> run(std::string_view word, std::ostream& out, std::ostream& err);
}  // namespace run
}  // namespace toggle

namespace args {
namespace required_arg {
// The first argument; without one the usage goes to `err` and the process ends with status 1.
std::string required_arg(const Args& args, std::string_view usage, std::ostream& err);
}  // namespace required_arg
namespace data_arg {
// The second argument when not empty, else `<root>/2_test/_data-oldchats`.
std::string data_arg(const Args& args);
}  // namespace data_arg
namespace iters_arg {
// The third argument as an unsigned 32-bit number (one leading "+" allowed), else 40.
std::uint32_t iters_arg(const Args& args);
}  // namespace iters_arg
}  // namespace args

// Runs the word; true once it ran. Usage errors, the refusal while off and an unknown word end
// the process with status 1 after their text on `err`.
// `self_update_mode` is the configuration's `training.self_update_mode`, read by `auto-tune`.
Result<bool> handle_raziduvo_subcommand(const std::string& word, const Args& args,
                                        std::ostream& out, std::ostream& err,
                                        std::string_view self_update_mode = "manual");

}  // namespace vesk::app::raziduvo_commands
