// The allocation-guard marker: the guard loads weights only in a process that exports it.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t qeta_allocation_guard_version() {
  return 1;
}
