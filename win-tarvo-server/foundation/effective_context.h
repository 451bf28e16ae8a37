// The context length the server serves for a model's declared length (QETA_MAX_CONTEXT caps it).
#pragma once

#include <cstdint>

namespace quon {

// With QETA_MAX_CONTEXT set to a positive number: min(that, model_ctx). Otherwise model_ctx when
// it lies in 1..8192, else 4096. The variable is read on every call.
int32_t effective_max_context(int32_t model_ctx);

}  // namespace quon
