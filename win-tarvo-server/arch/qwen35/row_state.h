// A continuous-batch row's state for the dense hybrid model: its own layer caches (never shared
// with the single-sequence table), the tokens it has been fed and its process-unique id.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "win-tarvo-server/arch/qwen35/layer_cache.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon::qwen35 {

// Supplies seq_id: 1 for the first row state of the process, then one more for each; 0 is never
// issued. Row states may be made on any thread.
extern std::atomic<uint64_t> g_next_seq;

struct Qwen35RowState : ArchRowState {
  Qwen35RowState();
  // Tells prefix reuse that the id is gone before the caches are released.
  ~Qwen35RowState() override;
  // With prefix reuse on, the first call's prompt is what a restore looks up.
  bool prompt_whole() const override;
  bool mixes_lengths() const override { return true; }
  bool take_single_sequence(std::vector<int32_t> ids) override;
  void give_single_sequence() override;
  Qwen35RowState(const Qwen35RowState&) = delete;
  Qwen35RowState& operator=(const Qwen35RowState&) = delete;

  std::vector<LayerCache> caches;  // one per decoder layer once the row has run; empty when new
  int32_t offset = 0;              // tokens whose state is in caches: the next rotary position
  uint64_t seq_id = 0;
  std::vector<int32_t> token_ids;  // the prompt, then every decode token, as fed
  bool prefix_done = false;        // the row has been through prefix reuse once
};

// Pointers to rows [from, to)'s records of `layer` in a batch's per-row caches.
inline std::vector<LayerCache*> layer_records(std::vector<std::vector<LayerCache>>& row_caches,
                                              size_t from, size_t to, int32_t layer) {
  std::vector<LayerCache*> rows;
  rows.reserve(to - from);
  for (size_t r = from; r < to; ++r) rows.push_back(&row_caches[r][static_cast<size_t>(layer)]);
  return rows;
}

// The factory registered with the batched forward.
std::shared_ptr<ArchRowState> new_row_state();

}  // namespace quon::qwen35
