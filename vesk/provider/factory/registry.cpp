// The provider registration list.
#include "vesk/provider/factory/registry.h"

#include <mutex>

#include "vesk/provider/auto_route/auto_route.h"

namespace vesk::provider::factory {
namespace {
// Collects provider registrations in one process-wide list behind a mutex; constructors append to
// it and readers get a copy.
struct List {
  std::mutex mutex;
  std::vector<ProviderDef> defs;
};
List& list() {
  // Built on the first call, so registrations in other source files may run in any order during
  // static initialisation.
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
  auto p = auto_route::AutoRouteProvider::create(false);
  if (!p) return fail(std::move(p.error()));
  return std::unique_ptr<Provider>(std::move(*p));
}

}  // namespace vesk::provider::factory
