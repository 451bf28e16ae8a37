// The process-wide sampling record behind a read-write lock.
#include "vesk/sampling/flags.h"

#include <mutex>
#include <shared_mutex>

namespace vesk::sampling::flags {
namespace {
std::shared_mutex mutex;
SamplingConfig value;
}  // namespace

SamplingConfig snapshot() {
  std::shared_lock lock(mutex);
  return value;
}

void set(SamplingConfig config) {
  std::unique_lock lock(mutex);
  value = config;
}

}  // namespace vesk::sampling::flags
