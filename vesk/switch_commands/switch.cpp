// `vesk switch`.
#include "vesk/switch_commands/switch.h"

#include "vesk/switch_commands/config.h"
#include "vesk/switch_commands/env_writer.h"

namespace vesk::app::switch_commands {
namespace {

// Once a first non-space exists, a last one does too, so the length cannot underflow: for " zai "
// the positions are 1 and 3, giving length 3.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

void print_switch_usage(std::ostream& err) {
  err << "Usage: vesk switch <provider>\n"
      << "  Example: vesk switch anthropic\n"
      << "  List all: vesk models\n";
}

void handle_switch(std::string_view arguments, std::ostream& out, std::ostream& err) {
  const std::string_view args = trim(arguments);
  // Only the first space splits, so the key may contain spaces: " zai  two words  " gives the id
  // `zai` and the key `two words`. Without a space, substr takes the whole text as the id and the
  // key stays empty.
  const auto blank = args.find(' ');
  const std::string_view id = trim(args.substr(0, blank));
  const std::string_view key =
      blank == std::string_view::npos ? std::string_view{} : trim(args.substr(blank + 1));
  if (id.empty()) {
    print_switch_usage(err);
    return;
  }
  // Ids match exactly, case included. Bad catalogue texts are reported on `err` before the result.
  for (const auto& entry : SwitchConfig::load_all(err)) {
    if (entry.id != id) continue;
    auto label = write_vesk_env(entry, key);
    if (label) {
      out << style::green << "Switched vesk to" << style::reset << ' ' << id << " \u00b7 " << *label
          << '\n';
    } else {
      err << style::red << "Error:" << style::reset << ' ' << label.error().display() << '\n';
    }
    return;
  }
  err << style::red << "Unknown provider '" << id << "'." << style::reset
      << " Run 'vesk models' to see options.\n";
}

}  // namespace vesk::app::switch_commands
