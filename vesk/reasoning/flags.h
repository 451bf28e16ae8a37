// The process-wide reasoning effort (read by the request builders) and display mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::reasoning::flags {

enum class Display : std::uint8_t { off = 0, summary = 1, full = 2 };

// "full" gives full, "off" gives off, every other text summary.
Display display_mode(std::string_view text);

// A copy taken under the read lock; empty until something installs an effort.
std::string effort();
// Installs the text verbatim.
void set_effort(std::string effort);

// Sets the mode from the text and returns it.
Display set_display(std::string_view text);
// "off", "summary" or "full".
std::string display();
Display display_value();

}  // namespace vesk::reasoning::flags
