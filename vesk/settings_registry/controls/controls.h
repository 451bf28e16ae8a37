// One module per toggle; each holds its record and the static registration of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::settings_registry::controls {

// Refers to every control module so that a static link keeps their registrations; true.
bool link_all();

// The byte count of a budget preset label (ASCII case ignored), as decimal text; none for
// "Auto" and for any other text.
std::optional<std::string> env_bytes_for(std::string_view state);

}  // namespace vesk::settings_registry::controls
