// Whether a speculative draft source would run for a request. Such sources only run on the
// single-sequence path, so the chat route keeps a request out of the continuous batch when any
// of these answers true. They read only the environment, the registry and their arguments and
// may be called from any thread.
#pragma once

#include <cstdint>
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
// Why the draft head would not run, or nothing when it would.
std::optional<std::string> mtp_skip_reason(const WeightMap& weights);

namespace mtp {
// Drafts per round for `remaining` tokens left: QETA_MTP_K clamped to 1..8, else 4 under
// QETA_WEIGHT_STREAM or QETA_STREAM_SPEC, else 1; never more than remaining - 1.
int32_t draft_len(int32_t remaining);
}  // namespace mtp

// QETA_DRAFT_EXIT_LAYER's leading integer when set and positive, else -1.
int32_t selfspec_exit_layer();
bool selfspec_available();

// The draft prefill's chunk: QETA_GPU_TIMEOUT when positive, else 32.
int32_t extdraft_prefill_chunk();
// "vocab_size" of <dir>/config.json (of its "text_config" when it has one); 0 when absent.
// Errors of the JSON reader pass through.
int32_t extdraft_cfg_vocab(const std::string& dir);
// The special tokens of <dir>/tokenizer_config.json: eos|bos|additional...
std::string extdraft_cfg_specials(const std::string& dir);
// Both files open and hold the same bytes.
bool extdraft_tok_json_equal(const std::string& a, const std::string& b);

}  // namespace spec

// An external draft model is configured.
bool extdraft_prefers_serial();

// The multi-token-prediction head would draft for these weights.
bool mtp_prefers_serial(const WeightMap& weights);

// N-gram drafting can run for this model: every model without experts, unless QETA_NO_NGRAM
// is set.
bool ngram_prefers_serial(const ModelConfig& config);

}  // namespace quon
