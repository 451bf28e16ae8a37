// The contract between model architectures and whatever drives them: the registry of forward
// functions by architecture name, the optional capability tables (batched and streamed
// forwards), the snapshot and draft-head hook slots, the one-shot flags and the probe record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/kvcache/request_cache_telemetry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

class ModelPersister;
struct LayerLayout;

// Saved attention state of one sequence; each architecture derives its own. Shared and never
// changed once saved.
class ArchCacheSnapshot {
 public:
  virtual ~ArchCacheSnapshot() = default;
  // Bytes the snapshot keeps alive; the session store budgets by it. Set by the architecture.
  uint64_t bytes = 0;
};

// A batch row's architecture state (its attention state and sequence number, in the derived
// types). The batched forward reports the row's prefix-cache reuse in `telemetry`.
class ArchRowState {
 public:
  ArchRowState() { telemetry.tier = "none"; }
  virtual ~ArchRowState() = default;
  // Whether the row's first forward must carry its whole prompt, which a prompt taken in in
  // pieces beside decoding rows then does not split (a prefix restore looks the prompt up whole).
  virtual bool prompt_whole() const { return false; }
  // Whether the batched forward takes this row beside rows of other token counts in one call
  // (a prompt's piece beside decoding rows), each row with the bits it gets alone.
  virtual bool mixes_lengths() const { return false; }
  // Takes over the attention state of the single-sequence forward's active sequence, whose
  // tokens were `ids`, so that the batched forward continues it as that sequence's next call
  // would; the active sequence is left empty. False, with nothing moved, where this family's
  // rows cannot.
  virtual bool take_single_sequence(std::vector<int32_t> ids) {
    (void)ids;
    return false;
  }
  // Hands the row's attention state back to the active sequence, which continues from it.
  virtual void give_single_sequence() {}
  RequestCacheTelemetry telemetry;
};

// Token ids (1-D int32) to logits: the last position's, or every position's when
// arch_all_logits_flag was set for this forward.
using ArchForwardFn = std::function<mx::array(const mx::array& tokens, const WeightMap& weights,
                                              const ModelConfig& config)>;
// One token array and one row state per row; logits [rows, vocabulary], last position of each.
using ArchBatchFn = std::function<mx::array(const std::vector<mx::array>& tokens,
                                            const std::vector<ArchRowState*>& rows,
                                            const WeightMap& weights, const ModelConfig& config)>;
using ArchRowStateFactory = std::function<std::shared_ptr<ArchRowState>()>;
using ArchStreamFn = std::function<mx::array(const mx::array& tokens, ModelPersister& persister,
                                             const LayerLayout& layout, const ModelConfig& config,
                                             const StreamConfig& stream_config)>;
using ArchSnapshotSaveFn = std::function<std::shared_ptr<ArchCacheSnapshot>()>;
using ArchSnapshotRestoreFn = std::function<void(std::shared_ptr<ArchCacheSnapshot>)>;
// Returns {draft logits, draft-head hidden state}.
using ArchMtpDraftFn =
    std::function<std::vector<mx::array>(const mx::array& tokens, const mx::array& hidden,
                                         const WeightMap& weights, const ModelConfig& config)>;
using ArchHookFn = std::function<void()>;
// Throws std::runtime_error, naming the tensor or the configuration value, when the weights lack
// a tensor the forward reads or hold one of another shape than the configuration implies.
using ArchWeightCheckFn = std::function<void(const WeightMap& weights, const ModelConfig& config)>;

class ArchRegistry {
 public:
  static ArchRegistry& instance();

  // Replaces an existing entry of the same name.
  void reg(const std::string& name, ArchForwardFn forward);
  bool has(const std::string& name) const;
  // Throws std::runtime_error naming the registered architectures for an unknown name.
  const ArchForwardFn& get(const std::string& name) const;
  // Sorted by byte order.
  std::vector<std::string> names() const;

 private:
  ArchRegistry() = default;
  std::unordered_map<std::string, ArchForwardFn> fns_;
};

// Architectures declare one per name in a static initialiser.
struct ArchRegistrar {
  ArchRegistrar(const std::string& name, ArchForwardFn forward);
};

// Lets model preparation ask this registry whether an architecture is known. Call once before
// the first model load (static registration runs too early to do it safely).
void install_arch_registry_lookup();

void arch_register_batch(const std::string& name, ArchBatchFn fn, ArchRowStateFactory factory);
// Null when the name has no batch entry; looking up never creates one.
const ArchBatchFn* arch_batch_fn(const std::string& name);
std::shared_ptr<ArchRowState> arch_new_row_state(const std::string& name);
bool arch_supports_batch(const std::string& name);

// The check a model load runs on the loaded weights before the model serves.
void arch_register_weight_check(const std::string& name, ArchWeightCheckFn fn);
// Runs the check registered for `name`; a name without one passes.
void arch_check_weights(const std::string& name, const WeightMap& weights,
                        const ModelConfig& config);

void arch_register_stream(const std::string& name, ArchStreamFn fn);
const ArchStreamFn* arch_stream_fn(const std::string& name);
bool arch_supports_stream(const std::string& name);

// Null functions clear the pair; every model load does, so that a family loaded earlier does
// not save or restore the state of the next.
void arch_register_snapshot_fns(ArchSnapshotSaveFn save, ArchSnapshotRestoreFn restore);
bool arch_has_snapshot_fns();
std::shared_ptr<ArchCacheSnapshot> arch_snapshot();
void arch_restore(std::shared_ptr<ArchCacheSnapshot> snapshot);

void arch_register_mtp_draft_fn(ArchMtpDraftFn fn);
void arch_register_mtp_reset_fn(ArchHookFn fn);
bool arch_has_mtp_draft();
std::vector<mx::array> arch_mtp_draft(const mx::array& tokens, const mx::array& hidden,
                                      const WeightMap& weights, const ModelConfig& config);
void arch_reset_mtp_draft();

void arch_register_copy_cache_fn(ArchHookFn fn);
void arch_copy_to_draft();

void arch_set_last_hidden(const mx::array& h);
std::optional<mx::array>& arch_last_hidden();

struct ArchProbeState {
  bool armed = false;
  std::vector<bool> zero_mask;
  bool record_states = false;
  std::vector<mx::array> states;
  bool finished = false;
  bool capture_linear = false;
  std::vector<mx::array> mlp_inputs;
  std::vector<mx::array> attn_inputs;
  std::vector<mx::array> o_inputs;
};

ArchProbeState& arch_probe();
// True: the forward skips this layer and leaves h unchanged.
bool arch_probe_enter(int32_t layer, const mx::array& h);
void arch_probe_attn_input(const mx::array& x);
void arch_probe_o_input(const mx::array& x);
void arch_probe_mlp_input(const mx::array& x);
void arch_probe_finish(const mx::array& h);

}  // namespace quon
