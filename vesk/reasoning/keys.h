// The reasoning setters: validate the word, save reasoning.toml, then install both values.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vesk/reasoning/config.h"

namespace vesk::reasoning::keys {

// One of none|low|medium|high|max|xhigh.
std::expected<void, std::string> set_effort(std::string_view value);
// One of off|summary|full.
std::expected<void, std::string> set_display(std::string_view value);
// Installs the display mode and the effort text of the record.
void seed_flags(const ReasoningConfig& config);

}  // namespace vesk::reasoning::keys
