// The locked environment.
#include "vesk/util/env_lock.h"

#include <stdlib.h>

#include <mutex>
#include <shared_mutex>

// Serves reads and changes of the process environment under one shared mutex: readers may run side
// by side, while a change excludes everyone else. Readers copy the strings out before the lock is
// released, so callers hold no pointer into memory that a later change could move or free.
extern char** environ;

namespace vesk::util::env {
namespace {
std::shared_mutex& lock() {
  static std::shared_mutex m;
  return m;
}
}  // namespace

std::optional<std::string> get(const std::string& name) {
  std::shared_lock guard(lock());
  const char* v = ::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool set(const std::string& name, const std::string& value) {
  // A NUL has to be caught here because c_str() would be cut at it: the name "A\0B" would silently
  // set A.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return false;
  std::unique_lock guard(lock());
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void unset(const std::string& name) {
  std::unique_lock guard(lock());
  ::unsetenv(name.c_str());
}

std::vector<std::string> snapshot() {
  std::shared_lock guard(lock());
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace vesk::util::env
