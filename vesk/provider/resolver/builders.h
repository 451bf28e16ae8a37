// The built-in providers: one registration per provider id with its build function, its rank in
// automatic detection and the hint shown when the user chose it and it cannot be built.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vesk/provider/provider.h"
#include "vesk/util/error.h"

namespace vesk::provider::factory {

// Built (a provider), unavailable (not configured or not reachable: nullptr), or failed.
using BuildOutcome = Result<std::unique_ptr<Provider>>;

// Registers the sixteen built-in providers with the registry; later calls do nothing.
void install_builtin_providers();

// The record's outcome for the model; an empty id, "auto" or an unknown id is unavailable.
BuildOutcome build_provider(std::string_view id, const std::string& model);

// The provider's hint, else "Selected provider '{}' is unavailable.".
std::string explicit_provider_error(std::string_view id);

// Why the record answered unavailable, as its hint says, for the note of a fall-back: the hint
// without its "Selected provider '{}' is unavailable" opening ("Ensure ANTHROPIC_AUTH_TOKEN or
// ANTHROPIC_API_KEY is set ..."). An id no record has is named as such; none for a record
// without a hint.
std::optional<std::string> unavailable_reason(std::string_view id);

// The ids of the providers that automatic detection tries, lowest rank first.
std::vector<std::string> auto_detect_order();

// Empty, "auto", or a "claude" model.
bool model_unset(std::string_view model);

// The Anthropic vendor's API host, which the default Messages endpoint uses.
inline constexpr std::string_view kAnthropicHost = "api.anthropic.com";

}  // namespace vesk::provider::factory
