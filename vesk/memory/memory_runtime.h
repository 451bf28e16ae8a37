// Long-term memory of a session. The store is not built yet, so opening it always fails and the
// session runs with memory off.
#pragma once

#include "vesk/config/types.h"
#include "vesk/util/error.h"

namespace vesk::memory {

class MemoryRuntime {
 public:
  // Memory switched off: fails without an error value. Switched on: fails with the error that
  // no store is available in this build.
  static Result<MemoryRuntime> open(const config::MemoryConfig& config);
  bool capture = false;
  bool inject = false;
};

}  // namespace vesk::memory
