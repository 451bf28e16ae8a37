// The process-wide sampling record that the request builders copy for every request.
#pragma once

#include "vesk/sampling/config.h"

namespace vesk::sampling::flags {

// A copy taken under the read lock; the defaults until something is installed.
SamplingConfig snapshot();
// Replaces the record under the write lock.
void set(SamplingConfig config);

}  // namespace vesk::sampling::flags
