// Token ids to embedding rows for the hybrid family's single-sequence forwards. A packed table
// is expanded only for the rows asked for, so a decode step costs the same whatever the
// vocabulary; pending image rows replace the rows of their placeholder tokens.
#pragma once

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen35 {

// tokens [T] (any integer type) -> [T, hidden_size] in the table's type (dense) or the scales'
// type (packed). Builds graph nodes only, except for the "embed" profiling mark. A missing table
// raises "weight missing: language_model.model.embed_tokens.weight"; an image row position
// outside the call's rows is refused rather than clamped onto another token.
mx::array embed_lookup(const mx::array& tokens, const WeightMap& weights,
                       const ModelConfig& config);

// The table's rows for ids [N] (int32), expanded as embed_lookup expands them: [N, hidden_size].
// No image rows and no profiling mark.
mx::array embed_rows(const mx::array& ids, const WeightMap& weights, const ModelConfig& config);

// Rows [N, words] of a ternary table (2-bit codes, 16 a word, lowest pair first) expanded to
// {-1, 0, +1, 0}[code] times the group's scale: [N, 16 * words] in the scales' type. The
// framework's own expansion knows no ternary format.
mx::array ternary_rows(const mx::array& w, const mx::array& scales, int group_size);

}  // namespace quon::qwen35
