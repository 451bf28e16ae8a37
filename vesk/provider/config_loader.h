// Provider definition files: one small YAML file per provider in src/provider/configs of the working
// directory, describing it for display (id, name, transport).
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
// One record per file ending exactly in ".yml" or ".yaml" directly inside the folder, in name
// order. A missing folder gives none; an unreadable file, invalid YAML, a missing or repeated
// key or a value that is not a text leaves that file out. Never reports.
std::vector<ProviderConfig> load_provider_specs();
}  // namespace config_loader

}  // namespace vesk::provider
