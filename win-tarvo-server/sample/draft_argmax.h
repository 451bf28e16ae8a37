// Greedy choices for speculative decoding: one masked id from a position's logits, or one
// unmasked id per row of a multi-row logits array.
#pragma once

#include <cstdint>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {
namespace spec {

// The renderable-vocabulary mask, then the arg-max over the whole array as [1] int32; not
// evaluated.
mx::array argmax1(const mx::array& logits);

}  // namespace spec

// One id per row of [rows, vocabulary], evaluated at once. Applies no mask: callers that emit
// the ids mask the logits first.
std::vector<int32_t> argmax_rows(const mx::array& logits);

}  // namespace quon
