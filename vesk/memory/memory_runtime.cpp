// Memory runtime.
#include "vesk/memory/memory_runtime.h"

namespace vesk::memory {

Result<MemoryRuntime> MemoryRuntime::open(const config::MemoryConfig& config) {
  if (!config.enabled) return fail(Error::config("memory is switched off"));
  return fail(Error::config("the memory store is not available in this build"));
}

}  // namespace vesk::memory
