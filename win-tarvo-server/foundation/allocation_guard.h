// Hard limits on the array framework's memory before weights are read: the tensor-buffer
// ceiling (only in a process that carries the allocation-guard marker), the operator's hard cap,
// and the wired-memory limit applied once at start-up.
#pragma once

#include <cstdint>

// The marker the guard looks for; the server program defines and exports it (returns 1).
extern "C" int32_t qeta_allocation_guard_version();

namespace quon {

// Throws "strict MLX allocator required before loading weights" without a marker of version 1 or
// for a ceiling of 0; otherwise turns the buffer cache off and sets the ceiling.
void configure_allocation_guard(uint64_t ceiling_bytes);
// The limit, lowered to QETA_HARD_MEMORY_BYTES (plain positive decimal digits) when smaller.
uint64_t requested_allocation_limit(uint64_t limit_bytes);
// QETA_WIRED_LIMIT_GB or 16 GiB, bounded by the device's recommendation; reports, never throws.
void apply_wired_limit();

}  // namespace quon
