// Preparing a model's weights for serving: architecture check, serving form (resident, bounded
// startup or expert streaming) under memory admission and the allocation guard, then the weight
// map itself; and pinning the shard files at start-up when asked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

// The part of the server's state that a model load fills in.
struct ModelLoadState {
  WeightMap weights;
  ModelConfig config;
  std::string model_dir;
  bool bounded_startup = false;
  uint64_t allocation_limit_bytes = 0;
};

// How the load asks the architecture registry whether an architecture is known: the function
// throws the registry's unknown-architecture error. The generation engine installs its registry
// here; without one no architecture is registered.
using ArchLookup = std::function<void(const std::string& arch)>;
void set_arch_lookup(ArchLookup lookup);
void check_arch_registered(const std::string& arch);

// Runs `hook` at the start of every model load from then on, before any weight is read, so a
// cache holding arrays of the previous model can empty itself.
void add_model_load_hook(std::function<void()> hook);
// Runs `hook` whenever the loaded model's weight map is about to be freed or moved (an unload,
// a reload, the hand-over of a fresh load to the model thread's state), so whatever keeps the
// map's address lets go of it first. run_weights_release_hooks is called at those points.
void add_weights_release_hook(std::function<void()> hook);
void run_weights_release_hooks();
void prepare_model_weights(ModelLoadState& state);
bool try_prepare_moe_streaming(ModelLoadState& state);
bool try_prepare_qwen4_hybrid(ModelLoadState& state);
// The hybrid load admits against the expert cache's peak, not the checkpoint's size: 2.25 MiB per
// cached expert slot and layer plus 4 GiB for the rest.
uint64_t qwen4_hybrid_peak_bytes(const ModelConfig& config);
// Routed experts and n-gram embedding tables stay in the shard files, read on demand.
bool qwen4_hybrid_is_streamed(const std::string& name);
// Evaluates every entry that is not streamed, one at a time on the host.
void qwen4_materialize_dense(WeightMap& weights);
// Resolves the model name to its directory first, then maps and locks its shards for good.
void wire_model_if_requested(const std::string& model);

// Sum of the sizes of every ".safetensors" file under the directory (recursively, links to files
// followed); 0 when the directory or any entry of it cannot be read.
uint64_t resident_bytes_of(const std::string& model_dir);
// Bytes one streaming window of the checkpoint keeps resident. Throws when the checkpoint cannot
// be streamed: an architecture without its own streaming forward, a missing group, a window
// size out of range.
uint64_t stream_window_bytes(const std::string& model_dir, const ModelConfig& config);

}  // namespace quon
