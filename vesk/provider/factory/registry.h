// Registration records of the providers a session can switch to, filled before main.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/provider/provider.h"
#include "vesk/util/error.h"

namespace vesk::provider::factory {

// A constructor answers a new provider for the model text, null when the provider is not
// usable here (a missing key), or an error.
using Constructor = Result<std::unique_ptr<Provider>> (*)(const std::string& model);

struct ProviderDef {
  std::string_view id;
  Constructor constructor;
};

// A namespace-scope `static const ProviderRegistration kReg{{"id", &build}};` registers one.
struct ProviderRegistration {
  explicit ProviderRegistration(ProviderDef def);
};

// The registration list in registration order.
std::vector<ProviderDef> registry();

// The automatic-routing provider from the cached environment file (no helper run).
Result<std::unique_ptr<Provider>> build_auto_route();

}  // namespace vesk::provider::factory
