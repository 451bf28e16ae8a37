// Adapter between the worker's row queue and the engine's batch functions. The engine reports
// rows as shared BatchSeq pointers; the worker keys rows by their own address, so each step maps
// one to the other.
#include "win-tarvo-server/runtime/engine_batch.h"

#include <stdexcept>
#include <unordered_map>

#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/batch.h"
#include "win-tarvo-server/generate/engine/deferred_clear.h"
#include "win-tarvo-server/generate/engine/draft_external.h"
#include "win-tarvo-server/generate/state/session_store.h"
#include "win-tarvo-server/runtime/inference_worker.h"

namespace quon {
namespace {

const ArchBatchFn& forward_of(const ServerState& state) {
  const ArchBatchFn* fn = arch_batch_fn(state.config.arch);
  if (fn == nullptr) {
    throw std::runtime_error("architecture '" + state.config.arch + "' has no batched forward");
  }
  return *fn;
}

class EngineBatch : public BatchEngine {
 public:
  bool has_batch_fn(const ModelConfig& config) const override {
    return arch_batch_fn(config.arch) != nullptr;
  }

  bool prefill(const std::shared_ptr<BatchRow>& row, const ServerState& state,
               int32_t vocab_size) override {
    BatchSeq& seq = *static_cast<EngineRow&>(*row).seq;
    batch_prefill(seq, forward_of(state), state.weights, state.config, state.tokenizer, vocab_size);
    // A prompt that began no decoding has nothing to step.
    return seq.begun;
  }

  PrefillProgress prefill_part(const std::shared_ptr<BatchRow>& row, const ServerState& state,
                               int32_t vocab_size, int32_t budget) override {
    BatchSeq& seq = *static_cast<EngineRow&>(*row).seq;
    PrefillProgress p;
    p.tokens = batch_prefill_part(seq, forward_of(state), state.weights, state.config,
                                  state.tokenizer, vocab_size, budget);
    p.finished = seq.prefilled >= seq.prompt_tokens;
    p.joins = p.finished && seq.begun;
    return p;
  }

  std::vector<BatchRow*> step(std::vector<BatchRow*>& rows, const ServerState& state,
                              int32_t vocab_size) override {
    std::unordered_map<const BatchSeq*, BatchRow*> owner;
    BatchRows seqs;
    seqs.reserve(rows.size());
    for (BatchRow* r : rows) {
      auto& er = static_cast<EngineRow&>(*r);
      // A row the worker retired is finished without being advanced.
      if (r->retired.load()) er.seq->done.store(true);
      owner[er.seq.get()] = r;
      seqs.push_back(er.seq);
    }
    BatchRows finished =
        batch_step(seqs, forward_of(state), state.weights, state.config, vocab_size);
    std::vector<BatchRow*> out;
    out.reserve(finished.size());
    for (auto& s : finished) out.push_back(owner.at(s.get()));
    rows.clear();
    for (auto& s : seqs) rows.push_back(owner.at(s.get()));
    return out;
  }

  bool piece_mixes(const std::shared_ptr<BatchRow>& row) override {
    return batch_piece_mixes(*static_cast<EngineRow&>(*row).seq);
  }

  std::vector<BatchRow*> step_with_pieces(std::vector<BatchRow*>& rows,
                                          const std::vector<std::shared_ptr<BatchRow>>& pieces,
                                          int32_t budget, std::vector<PrefillProgress>& progress,
                                          const ServerState& state, int32_t vocab_size) override {
    std::unordered_map<const BatchSeq*, BatchRow*> owner;
    BatchRows seqs;
    seqs.reserve(rows.size());
    for (BatchRow* r : rows) {
      auto& er = static_cast<EngineRow&>(*r);
      if (r->retired.load()) er.seq->done.store(true);
      owner[er.seq.get()] = r;
      seqs.push_back(er.seq);
    }
    std::vector<BatchSeq*> piece_seqs;
    piece_seqs.reserve(pieces.size());
    for (const auto& p : pieces) piece_seqs.push_back(static_cast<EngineRow&>(*p).seq.get());
    std::vector<int32_t> fed;
    BatchRows finished =
        batch_step_pieces(seqs, piece_seqs, budget, fed, forward_of(state), state.weights,
                          state.config, state.tokenizer, vocab_size);
    progress.assign(pieces.size(), PrefillProgress{});
    for (size_t i = 0; i < pieces.size(); ++i) {
      const BatchSeq& seq = *piece_seqs[i];
      progress[i].tokens = fed[i];
      progress[i].finished = seq.encoded && seq.prefilled >= seq.prompt_tokens;
      progress[i].joins = progress[i].finished && seq.begun;
    }
    std::vector<BatchRow*> out;
    out.reserve(finished.size());
    for (auto& s : finished) out.push_back(owner.at(s.get()));
    rows.clear();
    for (auto& s : seqs) rows.push_back(owner.at(s.get()));
    return out;
  }

  void drained() override {
    note_batch_drained();
    flush_deferred_cache_clear();
  }

  void completed(BatchRow& row) override {
    static_cast<EngineRow&>(row).seq->complete(row.retired.load() ? row.error : std::string());
  }
};

class WorkerHandover : public BatchHandover {
 public:
  explicit WorkerHandover(InferenceWorker& worker) : worker_(worker) {}
  bool wanted() override { return worker_.rows_waiting(); }
  bool decode_beside(const std::shared_ptr<BatchSeq>& row) override {
    return worker_.decode_beside(std::make_shared<EngineRow>(row));
  }

 private:
  InferenceWorker& worker_;
};

}  // namespace

std::shared_ptr<BatchEngine> make_engine_batch() { return std::make_shared<EngineBatch>(); }

std::shared_ptr<BatchHandover> make_worker_handover(InferenceWorker& worker) {
  return std::make_shared<WorkerHandover>(worker);
}

void install_engine_batch() {
  set_batch_engine(make_engine_batch());
  set_batch_handover(make_worker_handover(InferenceWorker::instance()));
  // The classic families keep one sequence in process-wide state: the next model must start
  // from a fresh one.
  InferenceWorker::add_load_reset_hook([] {
    arch_reset_flag() = true;
    arch_reset_mtp_draft();
    // Each family registers its snapshot pair again at its first forward after the load.
    arch_register_snapshot_fns(nullptr, nullptr);
    // Session snapshots hold the previous model's attention state, even when the same
    // directory is loaded again (its files may have changed).
    SessionStore::instance().clear();
    spec::extdraft_model_loaded();
  });
}

}  // namespace quon
