// The narration setter.
#include "vesk/teacher/keys.h"

#include <fmt/format.h>

#include "vesk/teacher/flags.h"
#include "vesk/teacher/store.h"

namespace vesk::teacher::keys {
namespace {

// Changes one narration setting: the stored config is loaded, one field is validated and replaced,
// the whole config is saved, and the process-wide flags are set last. A failure at an earlier step
// returns its message with the flags unchanged.
bool ascii_ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only `a` is folded, so `b` has to be lower case already: "TERSE" matches "terse", but not
    // the other way round.
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<bool, std::string> parse_bool(std::string_view text) {
  if (text == "1" || text == "true" || text == "on") return true;
  if (text == "0" || text == "false" || text == "off") return false;
  return std::unexpected(fmt::format("expected bool, got {}", text));
}

std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value) {
  // An error here ends the change, so a file that does not read is not replaced by defaults plus
  // one new value.
  auto loaded = store::load_for_update();
  if (!loaded) return std::unexpected(loaded.error());
  TeacherConfig config = *loaded;
  if (key == "teacher.verbosity") {
    if (value != "normal" && value != "terse") {
      return std::unexpected(fmt::format("teacher.verbosity must be normal|terse, got {}", value));
    }
    config.verbosity = std::string(value);
  } else if (key == "teacher.enabled") {
    auto on = parse_bool(value);
    if (!on) return std::unexpected(on.error());
    config.enabled = *on;
  } else {
    return std::unexpected(fmt::format("unknown teacher setting: {}", key));
  }
  auto saved = store::save_config(config);
  if (!saved) return saved;
  seed_flags(config);
  return {};
}

void seed_flags(const TeacherConfig& config) {
  flags::set_enabled(config.enabled);
  flags::set_terse(ascii_ieq(config.verbosity, "terse"));
}

}  // namespace vesk::teacher::keys
