// The process-wide model catalogue and the look-ups the provider clients make in it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::model_catalog {

struct ModelEntry {
  std::string provider;
  std::string model_id;
  bool supports_images = false;
  std::uint64_t max_output = 0;  // 0: unknown
  std::uint64_t ctx_window = 0;  // 0: unknown
  std::string display_name;
  // The folder the weights were found in, for models a scan of the model roots found.
  std::optional<std::string> local_path;
  // Until the catalogue files say otherwise every entry counts as usable and as served by a
  // remote provider.
  bool available = true;  // the provider's key is set, or it needs none
  bool local = false;     // a local runtime serves the model
  // Capabilities the catalogue files have not stated yet count as absent.
  bool supports_tools = false;
  bool supports_reasoning = false;
};

// The list installed by the last reload, else the one built on first use. Never fails.
std::vector<ModelEntry> catalog();
// Installs a new list (what a reload of the catalogue files does), with the map from an
// entry's provider name to the provider identifier the command line takes.
void install(std::vector<ModelEntry> entries, std::map<std::string, std::string> providers = {});

// The provider identifier for an entry's provider name: the installed map's, else the built-in
// provider table's; "openrouter" for a name neither knows.
std::string provider_id(std::string_view provider);

// The first entry whose model id equals `model_id` byte for byte; the provider is not compared.
std::optional<ModelEntry> find(std::string_view model_id);
std::uint64_t ctx_window_for(std::string_view model_id);
// `requested` capped by the entry's max_output, then its ctx_window (each only when above 0).
std::uint64_t request_max_tokens(std::string_view model_id, std::uint64_t requested);

}  // namespace vesk::model_catalog
