// The narration lines: one per tool call (by the kind of tool), failed step and finished loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/turn_events/embed.h"

namespace vesk::teacher {

namespace narrate {
// The line for an event; none for the kinds that carry nothing to narrate, and for tool calls
// when terse.
std::optional<std::string> narrate(const engine::EmbedEvent& event, bool terse);
// The tool-call line of normal narration, chosen by the fully lower-cased name's prefix.
std::string tool_line(std::string_view name);
}  // namespace narrate

// Nothing while narration is off; otherwise the line for the event under the current TERSE.
std::optional<std::string> teach(const engine::EmbedEvent& event);

}  // namespace vesk::teacher
