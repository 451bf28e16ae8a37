// `vesk switch <provider> [key]` and `vesk models`.
#pragma once

#include <ostream>
#include <set>
#include <string>
#include <string_view>

namespace vesk::app::switch_commands {

// Writes the named entry's template into ~/.vesk/vesk.env. Reports on the streams; never fails.
void handle_switch(std::string_view arguments, std::ostream& out, std::ostream& err);
void print_switch_usage(std::ostream& err);

// The model names the local Ollama lists (`curl -sS -m 3 .../api/tags`); empty when it cannot be
// asked.
std::set<std::string> local_ollama_models();
// The catalogue with the state of each entry, and the locally served models.
void handle_models(std::ostream& out);

}  // namespace vesk::app::switch_commands
