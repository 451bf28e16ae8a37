// Per-request weight-streaming stage.
#include "win-tarvo-server/chat/request_stream_stage.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/model/split_dir.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"
#include "win-tarvo-server/stream/persisters.h"
#include "win-tarvo-server/stream/prepare_weights.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/tiered_persister.h"

namespace quon {

namespace fs = std::filesystem;

// Decides for one request whether its forward passes stream weights, and builds the persister and
// context they need. Early exits return an empty stage, the resident path: mode off, no entry at
// the split path, or no context from build_stream_context. Otherwise compression picks the
// persister, the RAM tier may wrap it, and only then does the context take its raw pointer. A
// bounded server goes through the second function, where the settings are fixed and an override
// can only cause a refusal.
RequestStreamStage build_request_stream_stage(const StreamOverride& override,
                                              const ServerState& state) {
  if (state.bounded) return build_bounded_stream_stage(override, state);
  // The two empty overrides leave their levels unset, so only the process settings and this
  // request's override take part.
  WeightStreamSettings eff = resolve_stream_precedence(weight_stream_settings(), StreamOverride{},
                                                       StreamOverride{}, override);
  if (eff.mode == WeightStreamMode::Off) return {};
  const std::string split = split_dir_for(state.model_dir);
  // Only a missing entry means "not split"; any other failure to look is thrown.
  if (fs::status(split).type() == fs::file_type::not_found) return {};
  const LayerLayout layout = detect_stream_capability(state.config, default_arch_packs_dir());
  // This must come before the context is built, since the context and the log line both take the
  // flag from eff.
  if (eff.compress != CompressFormat::None && !prefetch_allowed(eff.compress)) {
    eff.prefetch = false;
  }
  RequestStreamStage stage;
  if (eff.compress == CompressFormat::None) {
    stage.persister = std::make_unique<SafetensorsPersister>(split);
  } else {
    stage.persister = std::make_unique<CompressedPersister>(split, eff.compress);
  }
  if (eff.tier == StreamTier::Ram) {
    // One entry per group: every decoder layer, the embedding, the final norm and the head.
    const int64_t groups = static_cast<int64_t>(state.config.num_hidden_layers) + 3;
    // The wrapper takes ownership of the plain persister and must be in place before the context
    // reads the pointer, or streaming would bypass the cache. A model of 40 layers gets a capacity
    // of 43.
    stage.persister = std::make_unique<TieredPersister>(
        std::move(stage.persister), static_cast<uint64_t>(std::max<int64_t>(groups, 1)));
  }
  stage.context =
      build_stream_context(eff, layout, stage.persister.get(), resident_bytes_of(state.model_dir));
  // Returning a fresh stage drops the persister too, so the two members stay both set or both
  // empty.
  if (!stage.context) return {};
  std::fprintf(stderr,
               "[weight-stream] STAGED mode=%s prefetch=%d budget=%zu tier=%s resident_embed=%d "
               "compress=%s streamable=%d split=%s\n",
               eff.mode == WeightStreamMode::On ? "on" : "auto", eff.prefetch ? 1 : 0,
               static_cast<size_t>(eff.budget_bytes), stream_tier_name(eff.tier),
               eff.resident_embed ? 1 : 0, compress_format_name(eff.compress),
               layout.streamable ? 1 : 0, split.c_str());
  return stage;
}

RequestStreamStage build_bounded_stream_stage(const StreamOverride& override,
                                              const ServerState& state) {
  // Each check looks only at a field the request set, so an empty override passes.
  if ((override.mode && *override.mode == WeightStreamMode::Off) ||
      (override.tier && *override.tier == StreamTier::Ram) ||
      (override.compress && *override.compress != CompressFormat::None)) {
    throw std::runtime_error("bounded server requires streaming, SSD tier, no recompression");
  }
  WeightStreamSettings fixed;
  fixed.mode = WeightStreamMode::On;
  fixed.tier = StreamTier::Ssd;
  fixed.prefetch = false;
  fixed.budget_bytes = state.hard_ceiling;
  fixed.resident_embed = state.config.tie_word_embeddings;
  fixed.compress = CompressFormat::None;
  const LayerLayout layout = detect_stream_capability(state.config, default_arch_packs_dir());
  RequestStreamStage stage;
  stage.persister = std::make_unique<IndexedCheckpointPersister>(state.model_dir, layout);
  stage.context = build_stream_context(fixed, layout, stage.persister.get(), 0);
  // An empty stage would send the request down the resident path, so here a missing context is an
  // error.
  if (!stage.context) throw std::runtime_error("bounded streaming context unavailable");
  std::fprintf(stderr, "[weight-stream] STAGED indexed checkpoint; hard ceiling=%llu; prefetch=0\n",
               static_cast<unsigned long long>(state.hard_ceiling));
  return stage;
}

}  // namespace quon
