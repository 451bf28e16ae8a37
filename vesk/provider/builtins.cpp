// The provider definitions under the conversation layer's name, and the catalogue flag every
// client answers.
#include "vesk/provider/builtins.h"

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/provider.h"

namespace vesk::provider {

namespace builtins {
std::vector<ProviderConfig> builtins() { return config_loader::load_provider_specs(); }
}  // namespace builtins

bool catalog_supports_images(std::string_view model) {
  auto entry = model_catalog::find(model);
  return entry && entry->supports_images;
}

}  // namespace vesk::provider
