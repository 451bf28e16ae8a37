// The provider registration list.
#include "vesk/provider/factory/registry.h"

#include <mutex>

namespace vesk::provider::factory {
namespace {
struct List {
  std::mutex mutex;
  std::vector<ProviderDef> defs;
};
List& list() {
  static List l;
  return l;
}
}  // namespace

ProviderRegistration::ProviderRegistration(ProviderDef def) {
  std::lock_guard lock(list().mutex);
  list().defs.push_back(def);
}

std::vector<ProviderDef> registry() {
  std::lock_guard lock(list().mutex);
  return list().defs;
}

Result<std::unique_ptr<Provider>> build_auto_route() {
  return fail(Error::config("automatic routing is not available: no routing delegate is built"));
}

}  // namespace vesk::provider::factory
