// Provider definitions read from the working directory's provider config folder.
#pragma once

#include <string>
#include <vector>

namespace vesk::provider {

struct ProviderConfig {
  std::string id;
  std::string display_name;
  std::string transport;
};

namespace config_loader {
// One record per *.yml / *.yaml file directly inside src/provider/configs of the working
// directory; a missing folder gives none, an unreadable or invalid file is skipped.
std::vector<ProviderConfig> load_provider_specs();
}  // namespace config_loader

namespace builtins {
// Exactly what load_provider_specs returns.
std::vector<ProviderConfig> builtins();
}  // namespace builtins

}  // namespace vesk::provider
