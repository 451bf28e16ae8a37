// Turning the run's provider name and model into one built provider, with the fall-backs of
// automatic routing and automatic detection.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "vesk/provider/provider.h"
#include "vesk/util/error.h"

namespace vesk::provider::resolver {

// Loads ~/.vesk/vesk.env into the environment (filling only what is unset), repairs the
// Anthropic-style variables, then tries the named provider and detection in turn. Notes go to
// `notes` in yellow, one per line. When the named provider (or automatic routing) gave way,
// `fallback_reason` receives why ("Provider 'anthropic' unavailable: Ensure ..."), and a failed
// detection repeats it on the error's last line: the user asked for that provider.
Result<std::unique_ptr<Provider>> resolve_provider(std::string_view name, std::string_view model,
                                                   bool auto_route, std::ostream& notes,
                                                   std::string* fallback_reason = nullptr);

// A provider only when it had to switch to automatic routing.
std::unique_ptr<Provider> env_fixup(std::ostream& notes);
// A provider, nothing (go on with detection), or the named builder's error. On nothing after a
// note, `fallback_reason` (when given) holds the reason the note gave.
Result<std::unique_ptr<Provider>> try_configured(std::string_view name, std::string_view model,
                                                 bool auto_route, std::ostream& notes,
                                                 std::string* fallback_reason = nullptr);

// The error with `line` added as its last line, of the same kind.
Error with_last_line(const Error& e, std::string_view line);
Result<std::unique_ptr<Provider>> auto_detect(std::string_view model);

namespace env_probe {
bool is_env_api_key_empty();
bool is_env_ollama_routed();
bool is_env_custom_base_url();
}  // namespace env_probe

bool is_ollama_provider(std::string_view name);

}  // namespace vesk::provider::resolver
