// `vesk auto-route [free|paid|cloud|online|offline] [next] [-n|--dry-run]`: probes the catalogue's
// candidates in order and switches to the first that passes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/switch_commands/config.h"

namespace vesk::app::switch_commands {

// Reports on the streams; never fails.
void handle_auto_route(std::string_view arguments, std::ostream& out, std::ostream& err);

// Whether the entry is a candidate under the filter word (none: every group); never auto_route.
bool in_filter(const SwitchConfig& entry, const std::optional<std::string>& filter);

// The entry that ~/.vesk/vesk.env selects: "auto-route" for automatic routing, else the first
// entry whose label or test model equals the file's ANTHROPIC_MODEL; a file holding only an
// ANTHROPIC_API_KEY line (what `vesk switch anthropic` writes) selects "anthropic".
std::optional<std::string> current_provider_id(const std::vector<SwitchConfig>& catalogue);

// Success, or the reason the entry cannot serve.
std::optional<std::string> check_candidate(const SwitchConfig& entry);
std::optional<std::string> check_ollama(const SwitchConfig& entry);

}  // namespace vesk::app::switch_commands
