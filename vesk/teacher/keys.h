// The narration's setter ("teacher.enabled", "teacher.verbosity"): validates, saves
// teacher.toml, then installs both switches.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vesk/teacher/config.h"

namespace vesk::teacher::keys {

std::expected<void, std::string> set_config_key(std::string_view key, std::string_view value);
// 1|true|on and 0|false|off, exactly.
std::expected<bool, std::string> parse_bool(std::string_view text);
// ENABLED from `enabled`, TERSE when `verbosity` is "terse" in any ASCII case.
void seed_flags(const TeacherConfig& config);

}  // namespace vesk::teacher::keys
