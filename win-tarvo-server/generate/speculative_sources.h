// Whether a speculative draft source would run for a request. Such sources only run on the
// single-sequence path, so the chat route keeps a request out of the continuous batch when any
// of these answers true. They read only the environment, the registry and their arguments and
// may be called from any thread.
#pragma once

#include <optional>
#include <string>

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {
namespace spec {

// QETA_DRAFT_MODEL, or nothing when it is unset or empty.
std::optional<std::string> extdraft_env_path();

// QETA_NO_MTP unset, QETA_MTP set, a draft-head function registered and the weights hold
// "mtp.fc.weight".
bool mtp_available(const WeightMap& weights);

}  // namespace spec

// An external draft model is configured.
bool extdraft_prefers_serial();

// The multi-token-prediction head would draft for these weights.
bool mtp_prefers_serial(const WeightMap& weights);

// N-gram drafting can run for this model: every model without experts, unless QETA_NO_NGRAM
// is set.
bool ngram_prefers_serial(const ModelConfig& config);

}  // namespace quon
