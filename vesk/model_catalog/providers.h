// The providers the catalogue lists models of: the provider id each name switches to, and for
// the keyed ones the variables that hold their key and base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::model_catalog {

struct CatalogProvider {
  std::string_view name;  // as in the catalogue entries and the picker's group headers
  std::string_view id;    // the provider id the engine switches to
  // API-key variables, the first set one counts; empty for providers that need no key.
  std::vector<std::string_view> key_vars;
  std::string_view base_url_var;      // overrides the default base URL when set
  std::string_view default_base_url;  // the vendor's OpenAI-style API root
};

const std::vector<CatalogProvider>& providers();
// The description of a catalogue provider name, else of a provider id (both exact).
const CatalogProvider* provider_info(std::string_view name);
// Whether the provider's description names API-key variables.
bool is_keyed(std::string_view name);

}  // namespace vesk::model_catalog
