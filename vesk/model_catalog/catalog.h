// The process-wide model catalogue and the questions the rest of the program puts to it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/model_files/types/entry.h"

namespace vesk::model_catalog {

using ProviderMap = std::map<std::string, std::string, std::less<>>;
using KeyVarsMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// The list installed by the last reload, else the one built on first use (in the caller's
// thread; callers arriving meanwhile wait). Lists are never modified or freed, so the reference
// stays valid after later reloads.
const std::vector<ModelEntry>& catalog();
// Makes sure the first-use build and its two maps exist.
void ensure_loaded();
// Installs a list as a reload does, without building one. A non-empty map replaces the
// provider-factory map, so a host can name the factories of the providers it installs.
void install(std::vector<ModelEntry> entries, std::map<std::string, std::string> providers = {});
// The provider name to key-variable names map of the first build.
const KeyVarsMap& key_vars_map();

namespace reload {
// Drops the cached model-roots file, builds afresh and installs the list; answers its length.
std::uint64_t reload();
}  // namespace reload

namespace query::filter {
// Copies of the entries whose display name, else provider, else model id contains the query,
// all lower-cased (full Unicode); the empty query gives every entry.
std::vector<ModelEntry> filter(std::string_view query);
}  // namespace query::filter

// The provider-factory id of a provider name; "openrouter" for a name the first build did not
// register.
std::string provider_id(std::string_view provider);
// The first entry whose model id equals `model_id` byte for byte; the provider is not compared.
std::optional<ModelEntry> find(std::string_view model_id);
// Full Unicode lower-casing (root locale).
std::string lower(std::string_view text);
std::uint64_t ctx_window_for(std::string_view model_id);
// `requested` lowered to the entry's max_output, then its ctx_window (each only when above 0).
std::uint64_t request_max_tokens(std::string_view model_id, std::uint64_t requested);

}  // namespace vesk::model_catalog
