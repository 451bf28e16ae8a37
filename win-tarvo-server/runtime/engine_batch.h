// The continuous batch of the inference worker driven by the generation engine: rows wrap the
// engine's BatchSeq, and prefill, step and the drained-cache clear are the engine's own.
#pragma once

#include <memory>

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

// Installs the engine's batch into the worker and the per-load reset of the engine's
// one-sequence state. Called once at start-up, before the first load.
void install_engine_batch();

}  // namespace quon
