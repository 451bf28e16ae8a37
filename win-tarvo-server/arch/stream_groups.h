// What every streamed forward does with a group of weights it has just loaded: evaluate it on the
// host, and count its bytes for the stream metrics.
#pragma once

#include <cstdint>

#include "win-tarvo-server/model/weight_map.h"

namespace quon {

// Evaluates every array of the map on the host; the default device and stream are put back
// however the evaluation ends.
void materialize(const WeightMap& weights);
// Elements times element size, over the map's arrays.
uint64_t wm_nbytes(const WeightMap& weights);

}  // namespace quon
