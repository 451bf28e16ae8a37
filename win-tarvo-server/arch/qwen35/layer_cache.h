// The state one decoder layer of the hybrid family carries from one forward to the next. Every
// forward path keeps its per-layer state in this record, with the same layouts.
#pragma once

#include <optional>

#include "win-tarvo-server/foundation/mx.h"

namespace quon::qwen35 {

// A layer fills the two fields of its kind and leaves the other two absent; an absent field
// means no history yet. Arrays are replaced, never written in place, so a copy of the record
// shares the data and keeps seeing what it held when it was taken.
struct LayerCache {
  std::optional<mx::array> conv_state;       // linear attention: [1, K - 1, conv_dim]
  std::optional<mx::array> recurrent_state;  // linear attention: [1, Hv, Dv, Dk] float32
  std::optional<mx::array> keys;             // full attention: [1, Hkv, S, head_dim]
  std::optional<mx::array> values;           // full attention: [1, Hkv, S, head_dim]
};

}  // namespace quon::qwen35
