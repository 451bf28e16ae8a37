// The continuous batch of the inference worker driven by the generation engine: rows wrap the
// engine's BatchSeq, and prefill, step and the drained-cache clear are the engine's own.
#pragma once

#include <memory>

#include "win-tarvo-server/generate/engine/handover.h"
#include "win-tarvo-server/generate/state/batch_seq.h"
#include "win-tarvo-server/runtime/batch_engine.h"

namespace quon {

// What a route hands to InferenceWorker::submit_batch for one BatchSeq. When the worker
// completes the row, the BatchSeq is completed too (with the row's error when it was retired),
// so a route may wait on either.
struct EngineRow : BatchRow {
  explicit EngineRow(std::shared_ptr<BatchSeq> s) : seq(std::move(s)) {}
  std::shared_ptr<BatchSeq> seq;
};

std::shared_ptr<BatchEngine> make_engine_batch();

class InferenceWorker;
// The hand-over of the single-sequence decodes of `worker`'s jobs into its continuous batch.
std::shared_ptr<BatchHandover> make_worker_handover(InferenceWorker& worker);

// Installs the engine's batch into the worker, the hand-over of the process-wide worker's
// single-sequence decodes, and the per-load reset of the engine's one-sequence state. Called
// once at start-up, before the first load.
void install_engine_batch();

}  // namespace quon
