// What the inference worker needs of the generation engine to run the continuous batch: the
// prefill of one admitted row and one shared decode step over all active rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/runtime/server_state.h"

namespace quon {

// The worker's view of one generation row; the engine's row type derives from it. The address
// is the row's identity.
struct BatchRow {
  virtual ~BatchRow() = default;
  // Set by the worker when a failed pass retires the row; the step treats it as finished.
  std::atomic<bool> retired{false};
  // Why the row was retired; written on the model thread before the row is completed.
  std::string error;
};

// How far one call took a row's prompt in.
struct PrefillProgress {
  bool finished = true;  // the whole prompt is in
  bool joins = false;    // finished with something to decode: the row joins the batch
  int32_t tokens = 0;    // prompt tokens fed by the call
};

// Every call but has_batch_fn runs on the model thread.
class BatchEngine {
 public:
  virtual ~BatchEngine() = default;
  // Whether the architecture registered a batched forward.
  virtual bool has_batch_fn(const ModelConfig& config) const = 0;
  // Encodes the row's prompt and prefills its attention state; false when the row has nothing
  // to decode (it is complete without joining the batch). Raises on failure.
  virtual bool prefill(const std::shared_ptr<BatchRow>& row, const ServerState& state,
                       int32_t vocab_size) = 0;
  // Takes in at most `budget` more tokens of the row's prompt (the rest when budget <= 0), with
  // the bits the prompt gets in one call. An engine without pieces takes the whole prompt.
  virtual PrefillProgress prefill_part(const std::shared_ptr<BatchRow>& row,
                                       const ServerState& state, int32_t vocab_size,
                                       int32_t budget) {
    (void)budget;
    const bool joins = prefill(row, state, vocab_size);
    return {true, joins, 0};
  }
  // Advances every listed row by one token in one forward; returns the finished rows and leaves
  // exactly the continuing ones in `rows`, in order. Raises on failure.
  virtual std::vector<BatchRow*> step(std::vector<BatchRow*>& rows, const ServerState& state,
                                      int32_t vocab_size) = 0;
  // Whether the row's next prompt piece may go into a decode step's forward (step_with_pieces).
  virtual bool piece_mixes(const std::shared_ptr<BatchRow>& row) {
    (void)row;
    return false;
  }
  // One decode step of `rows` as step() does, whose forward also takes in the next prompt tokens
  // of each of `pieces` in order (rows for which piece_mixes holds), at most `budget` in all;
  // progress[i] tells how far pieces[i] got. A prompt's pieces give the bits of the prompt in
  // one call. Raises on failure; the pieces' rows cannot go on then.
  virtual std::vector<BatchRow*> step_with_pieces(
      std::vector<BatchRow*>& rows, const std::vector<std::shared_ptr<BatchRow>>& pieces,
      int32_t budget, std::vector<PrefillProgress>& progress, const ServerState& state,
      int32_t vocab_size) {
    (void)rows, (void)pieces, (void)budget, (void)progress, (void)state, (void)vocab_size;
    throw std::logic_error("this batch engine takes no prompt pieces in its steps");
  }
  // The active list has just emptied: release buffers held for the batch.
  virtual void drained() {}
  // Called once per row as the worker completes it, finished or retired, before the submitter's
  // future becomes ready.
  virtual void completed(BatchRow& row) { (void)row; }
};

// Installed once the engine is linked in; without one no architecture batches and every
// request takes the single-sequence path.
void set_batch_engine(std::shared_ptr<BatchEngine> engine);
std::shared_ptr<BatchEngine> batch_engine();

}  // namespace quon
