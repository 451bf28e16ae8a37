// The providers of the definition files, under the conversation layer's name.
#pragma once

#include <vector>

#include "vesk/provider/config_loader.h"

namespace vesk::provider {

namespace builtins {
// Exactly what load_provider_specs returns.
std::vector<ProviderConfig> builtins();
}  // namespace builtins

}  // namespace vesk::provider
