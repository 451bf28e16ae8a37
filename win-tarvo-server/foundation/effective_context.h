// The context length the server serves for a model's declared length (QETA_MAX_CONTEXT caps it).
#pragma once

#include <cstdint>

namespace quon {

// With QETA_MAX_CONTEXT set to a positive number: min(that, model_ctx). Otherwise the declared
// model_ctx when it is at least 1, else 4096; a load that cannot hold the declared length's
// attention state lowers the stored length itself (`fitted_context`), so applying this again to
// the stored value keeps it. The variable is read on every call.
int32_t effective_max_context(int32_t model_ctx);

}  // namespace quon
