// The normalisation of a mixture-of-experts router's top-k weights, shared by the MoE forwards,
// and its process-wide denominator width.
#pragma once

#include <cstdint>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/stream/moe/moe_config.h"

namespace quon {

// QETA_MOE_DENOM_K read once, on the first call: its leading decimal integer, negative as 0,
// 0 when absent.
int32_t moe_denom_k();
// The same reading through the given environment lookup.
int32_t read_moe_denom_k(EnvLookup env);

// probs [T, E], order [T, E] (each row's ids in descending probability). The probabilities of
// each row's first k ids, divided by the sum of its first min(E, denom_k) when k < denom_k,
// else by their own sum. Throws std::out_of_range when probs has fewer than two dimensions.
mx::array moe_topk_weights(const mx::array& probs, const mx::array& order, int32_t k,
                           int32_t denom_k);

}  // namespace quon
