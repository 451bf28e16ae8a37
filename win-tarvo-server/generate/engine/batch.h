// Continuous batching: rows at any position of their sequences decode together in one batched
// forward per step, each with its own architecture row state and row decoder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/state/batch_seq.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

using BatchRows = std::vector<std::shared_ptr<BatchSeq>>;

// Prefills one row as a batch of one and begins its decoder (not for an empty prompt).
void batch_prefill(BatchSeq& row, const ArchBatchFn& forward, const WeightMap& weights,
                   const ModelConfig& config, const Tokenizer& tokenizer, int32_t vocab);
// Feeds the next `budget` tokens of the row's prompt (all that are left when budget <= 0, or when
// the row state wants its whole prompt in its first call) as a batch of one, evaluated at once;
// after the last piece begins its decoder as batch_prefill does. A prompt in pieces gives the
// bits of a prompt in one call. Returns the tokens fed; the prompt is in once `prefilled` reaches
// `prompt_tokens`.
int32_t batch_prefill_part(BatchSeq& row, const ArchBatchFn& forward, const WeightMap& weights,
                           const ModelConfig& config, const Tokenizer& tokenizer, int32_t vocab,
                           int32_t budget);
// One decode step; returns the rows that finished and leaves `rows` holding those still going.
// When the forward throws, `rows` is left as it was.
BatchRows batch_step(BatchRows& rows, const ArchBatchFn& forward, const WeightMap& weights,
                     const ModelConfig& config, int32_t vocab);
// Whether the row's next prompt piece may go into a decode step's forward (batch_step_pieces):
// the row state takes rows of other lengths beside it, and the piece is not a first one that
// must carry the whole prompt.
bool batch_piece_mixes(BatchSeq& row);
// One decode step of `rows` as batch_step, whose forward also takes in the next prompt tokens
// of each of `pieces` in order (rows for which batch_piece_mixes holds), at most `budget` in all:
// fed[i] is how many of pieces[i]'s; a piece that completes its prompt begins its decoder as
// batch_prefill_part does. Every row keeps the bits it gets alone, and a prompt's pieces the
// bits of the prompt in one call. When the forward throws, `rows` is left as it was and the
// pieces' rows cannot go on.
BatchRows batch_step_pieces(BatchRows& rows, const std::vector<BatchSeq*>& pieces, int32_t budget,
                            std::vector<int32_t>& fed, const ArchBatchFn& forward,
                            const WeightMap& weights, const ModelConfig& config,
                            const Tokenizer& tokenizer, int32_t vocab);
// Row r of [rows, V] logits as a 1-D array of V values.
mx::array batch_row(const mx::array& logits, int32_t r, int32_t vocab);

// Prefills each new row; a row whose prefill throws, or whose prompt encodes to nothing, is
// completed at once (with the error text, or successfully) instead of joining `active`, so the
// other rows go on and no route waits for ever. The others are appended to `active`.
void batch_admit(BatchRows& fresh, BatchRows& active, const ArchBatchFn& forward,
                 const WeightMap& weights, const ModelConfig& config, const Tokenizer& tokenizer,
                 int32_t vocab);
// Completes every row with the error text and empties the list.
void batch_fail_all(BatchRows& rows, const std::string& error);

void generate_batch(BatchRows& rows, const WeightMap& weights, const ModelConfig& config,
                    const Tokenizer& tokenizer);
void batched_decode_loop(BatchRows& rows, const ArchBatchFn& forward, const WeightMap& weights,
                         const ModelConfig& config, int32_t vocab);

}  // namespace quon
