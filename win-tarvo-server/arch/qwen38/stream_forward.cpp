// The layer-streaming Qwen 3.8 forward and its registration with the streamed prefill.
#include "win-tarvo-server/arch/qwen38/stream_forward.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "win-tarvo-server/arch/qwen38/full_attn.h"
#include "win-tarvo-server/arch/qwen38/linear_attn.h"
#include "win-tarvo-server/arch/qwen38/qlinear.h"
#include "win-tarvo-server/arch/stream_forward.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/layer_eval.h"
#include "win-tarvo-server/stream/prepare_weights.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon::qwen38 {

namespace {

// The output head's names are the checkpoint's own, whatever the layout calls the embedding.
const std::string kTiedHead = "language_model.model.embed_tokens";
const std::string kHead = "language_model.lm_head";

// So that a server told to stream, or started bounded, runs this model's own layers. The caches
// and embedding groups of one model mean nothing to the next: a load empties every streamed
// sequence in place and frees what it held.
const bool kRegistered = [] {
  arch_register_stream("Qwen3_8ForConditionalGeneration", &stream_forward);
  add_model_load_hook([] {
    for (auto& [id, state] : stream_seq_states()) state = StreamSeqState{};
  });
  return true;
}();

}  // namespace

// A separate map from the g_seqs of seq_state.h: emptying one leaves the other as it is. Being
// local, it is built on the first call, whatever the order of static initialisation.
std::unordered_map<uint64_t, StreamSeqState>& stream_seq_states() {
  static std::unordered_map<uint64_t, StreamSeqState> g_seqs;
  return g_seqs;
}

mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream) {
  StreamSeqState& state = stream_seq_states()[arch_active_seq()];
  if (arch_reset_flag()) {
    // Drops the sequence's embedding group along with its caches and position, so this pass loads
    // the group again.
    state = StreamSeqState{};
    arch_reset_flag() = false;
  }
  const int32_t n = config.num_hidden_layers;
  // A new layer count empties every cache but keeps the position and the embedding group.
  if (state.layers.size() != static_cast<size_t>(n)) {
    state.layers.assign(static_cast<size_t>(n), LayerCache{});
  }
  const bool profile = wsm::enabled();
  if (profile) wsm::reset();
  const StreamClock::time_point start = StreamClock::now();
  WeightMap resident;
  mx::array hidden = qwen38::load_stream_embed(tokens, persister, config, stream, layout, profile,
                                               state, resident);
  PrefetchWorker worker(persister);
  for (int32_t i = 0; i < n; ++i) {
    hidden = qwen38::stream_one_layer(std::move(hidden), i, persister, worker, layout, config,
                                      stream, profile, state);
  }
  // Advanced only after the loop, so all layers of a pass see the same start: a 3-token prompt
  // runs at position 0, and the next token at 3.
  state.pos += tokens.shape(0);
  const mx::array normed = qwen35::stream_final_norm(hidden, persister, layout, config, profile);
  return qwen38::stream_lm_head(normed, resident, persister, layout, config, profile, start);
}

mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, bool profile, StreamSeqState& state,
                            WeightMap& resident) {
  const StreamClock::time_point t0 = StreamClock::now();
  if (!state.embed_loaded) {
    state.embed_weights = persister.load_layer("embed");
    // Evaluated before the flag is set: if loading or evaluation throws, the next pass tries again
    // instead of using a half-loaded group.
    materialize(state.embed_weights);
    state.embed_loaded = true;
  }
  // A copy of the map, so the clear below leaves the sequence's own entries in place for later
  // passes.
  resident = state.embed_weights;
  mx::array hidden = qwen38::embed_tokens(resident, tokens, config, layout.embed);
  if (profile) qwen38::record_load_metric("embed", t0, resident);
  // Tied models keep the map whatever the stream setting, because stream_lm_head reads the output
  // weights from it.
  if (!(stream.resident_embed || layout.tied)) resident.clear();
  return hidden;
}

// Picks the packed rows of the given ids first and expands only those: 3 tokens cost 3 rows, not
// the whole vocabulary. The weight and scales entries must exist, or at() throws; biases are
// optional.
mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens, const ModelConfig& config,
                       const std::string& prefix) {
  const mx::array ids = tokens.dtype() == mx::int32 ? tokens : mx::astype(tokens, mx::int32);
  const mx::array& w = weights.at(prefix + ".weight");
  const mx::array& scales = weights.at(prefix + ".scales");
  // The widths settle the format: with hidden_size 64, a row of 8 packed 32-bit words and 1 scale
  // means groups of 64 at 4 bits.
  const QuantParams qp = infer_quant_params(w.shape(-1), scales.shape(-1), config.hidden_size);
  std::optional<mx::array> biases;
  if (auto b = weights.find(prefix + ".biases"); b != weights.end()) {
    biases = mx::take(b->second, ids, 0);
  }
  const mx::array rows = mx::take(w, ids, 0);
  const mx::array s = mx::take(scales, ids, 0);
  return mx::dequantize(rows, s, biases, qp.group_size, qp.bits, config.quant_mode);
}

mx::array stream_one_layer(mx::array hidden, int32_t layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream, bool profile,
                           StreamSeqState& state) {
  note_stream_layer(layer, config.num_hidden_layers);
  return qwen35::stream_layer_group(
      std::move(hidden), layer, persister, worker, layout, config, stream, profile,
      [&](mx::array h, const WeightMap& weights) {
        return qwen38::residual_decoder_block(std::move(h), weights, layer, layout, config, state);
      });
}

// Each half normalises its input but adds its result to the unnormalised hidden state. The second
// norm must read the sum that already includes attention.
mx::array residual_decoder_block(mx::array hidden, const WeightMap& weights, int32_t layer,
                                 const LayerLayout& layout, const ModelConfig& config,
                                 StreamSeqState& state) {
  // The prefix has to end in a dot: "language_model.model.layers." and layer 3 give
  // "language_model.model.layers.3", to which the names below are appended.
  const std::string L = layout.layer_prefix + std::to_string(layer);
  // A reference, so what attention stores here is still there for the sequence's next pass.
  LayerCache& cache = state.layers[static_cast<size_t>(layer)];
  const mx::array x =
      mx::fast::rms_norm(hidden, weights.at(L + ".input_layernorm.weight"), config.rms_norm_eps);
  // Any type other than "linear_attention" takes the full attention path. Only that path is given
  // the position, and it gets the bare layer prefix rather than one for its own submodule.
  const mx::array a = config.layer_type(layer) == "linear_attention"
                          ? qwen38::linear_attn(x, weights, L + ".linear_attn", config, cache)
                          : qwen38::full_attn(x, weights, L, config, cache, state.pos);
  hidden = mx::add(hidden, a);
  const mx::array x2 = mx::fast::rms_norm(
      hidden, weights.at(L + ".post_attention_layernorm.weight"), config.rms_norm_eps);
  return mx::add(hidden, qwen38::mlp_block(x2, weights, L + ".mlp", config));
}

// layout.tied decides which map supplies the weights, and config.tie_word_embeddings which name is
// looked up in it. The two have to agree: a tied model finds embed_tokens in resident, an untied
// one finds lm_head in the head group.
mx::array stream_lm_head(const mx::array& normed, WeightMap& resident, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config, bool profile,
                         StreamClock::time_point start) {
  if (layout.tied) materialize(resident);  // already evaluated: costs nothing
  // Untied, the head group is loaded on each pass and held only by this local map, not by the
  // sequence state.
  const WeightMap head = layout.tied ? WeightMap{} : qwen35::load_stream_head(persister, profile);
  const WeightMap& source = layout.tied ? resident : head;
  // Checked before the multiplication so that a missing head is reported by name.
  if (!config.tie_word_embeddings && !source.contains(kHead + ".weight")) {
    throw std::runtime_error("untied Qwen 3.8 checkpoint is missing language_model.lm_head.weight");
  }
  const std::string& name = config.tie_word_embeddings ? kTiedHead : kHead;
  // The reshape accepts exactly vocab_size values, so normed must hold a single position: with
  // 151936 ids, two positions would give 303872 values and fail.
  mx::array logits = mx::reshape(qlinear(normed, source, name, config), {config.vocab_size});
  qwen35::finish_stream_logits(logits, profile, start);
  return logits;
}

}  // namespace quon::qwen38
