#include "vesk/computer/run_scope.h"

#include <mutex>

namespace vesk::computer::run_scope {
namespace {
std::mutex& lock() {
  static std::mutex m;
  return m;
}
Asker& slot() {
  static Asker a;
  return a;
}
}  // namespace

void set_asker(Asker asker) {
  std::lock_guard g(lock());
  slot() = std::move(asker);
}

const Asker* asker() {
  std::lock_guard g(lock());
  return slot() ? &slot() : nullptr;
}

}  // namespace vesk::computer::run_scope
