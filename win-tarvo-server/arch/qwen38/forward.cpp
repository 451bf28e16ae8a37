/*
 * Turns the token ids of one call into logits by chaining three steps: embedding lookup, decoder
 * layers, then final norm and head. The steps share the active sequence's state, which must be
 * prepared before the layers read its caches and position. Each layer adds its attention and MLP
 * results to the running hidden rows, and the position moves on only after the loop. One-call
 * requests, such as an early exit or logits for every position, arrive through engine flags that
 * are cleared when they are consumed.
 */
#include "win-tarvo-server/arch/qwen38/forward.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "win-tarvo-server/arch/qwen35/embed.h"
#include "win-tarvo-server/arch/qwen38/full_attn.h"
#include "win-tarvo-server/arch/qwen38/linear_attn.h"
#include "win-tarvo-server/arch/qwen38/qlinear.h"
#include "win-tarvo-server/foundation/stage_profiler.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/vision_splice.h"
#include "win-tarvo-server/generate/layer_eval.h"

namespace quon::qwen38 {
namespace {

const std::string kEmbed = "language_model.model.embed_tokens";
const std::string kLayers = "language_model.model.layers.";
const std::string kHead = "language_model.lm_head";
}  // namespace

mx::array embed_lookup(const mx::array& tokens, const WeightMap& weights,
                       const ModelConfig& config) {
  const mx::array ids = tokens.dtype() == mx::int32 ? tokens : mx::astype(tokens, mx::int32);
  const mx::array& w = weight(weights, kEmbed + ".weight");
  const mx::array& scales = weight(weights, kEmbed + ".scales");
  // Bit width and group size are worked out from the table's shapes and the hidden size. A
  // mismatch is rethrown as a runtime_error that names the embedding table.
  QuantParams qp;
  try {
    qp = infer_quant_params(w.shape(-1), scales.shape(-1), config.hidden_size);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(kEmbed + ": " + e.what());
  }
  // Rows are gathered while still packed, so the cost of expanding them grows with the prompt and
  // not with the vocabulary.
  const mx::array rows = mx::take(w, ids, 0);
  const mx::array s = mx::take(scales, ids, 0);
  std::optional<mx::array> b;
  if (auto it = weights.find(kEmbed + ".biases"); it != weights.end()) {
    b = mx::take(it->second, ids, 0);
  }
  // The framework knows no ternary format: a ternary table (2-bit codes, no biases) is
  // expanded here, as the head's product reads the same words.
  mx::array e = config.quant_mode == "ternary" && qp.bits == 2
                    ? qwen35::ternary_rows(rows, s, qp.group_size)
                    : mx::dequantize(rows, s, b, qp.group_size, qp.bits, config.quant_mode);
  // Positions count rows of this call's tokens, not of the whole sequence. Scatter wants each
  // update to keep the indexed axis with size 1, hence the reshape from [n, d] to [n, 1, d].
  if (const VisionSplice* vision = g_vision_fwd) {
    const int n = vision->rows.shape(0), d = vision->rows.shape(1);
    const mx::array at(vision->positions, {n}, mx::int32);
    e = mx::scatter(e, at, mx::reshape(vision->rows, {n, 1, d}), 0);
  }
  prof::mark("embed", {e});
  return e;
}

mx::array run_decoder_layers(mx::array x, const WeightMap& weights, const ModelConfig& config,
                             SeqState& state, int32_t L, int32_t exit_layer) {
  const int32_t n = config.num_hidden_layers;
  const float eps = config.rms_norm_eps;
  for (int32_t i = 0; i < n; ++i) {
    // An exit layer of 2 runs layers 0 and 1, and 0 runs none. A value at or past the layer count
    // never matches, so the whole stack runs.
    if (exit_layer >= 0 && i == exit_layer) break;
    const std::string P = kLayers + std::to_string(i);
    const mx::array xn =
        mx::fast::rms_norm(x, weight(weights, P + ".input_layernorm.weight"), eps);
    LayerCache& cache = state.layers[i];
    // The size test comes first so that a short or empty list of kinds is not read past its end;
    // such layers count as full attention.
    const bool linear = static_cast<int32_t>(config.layer_types.size()) > i &&
                        config.layer_types[i] == "linear_attention";
    mx::array a = linear ? qwen38::linear_attn(xn, weights, P + ".linear_attn", config, cache)
                         : qwen38::full_attn(xn, weights, P, config, cache, state.pos);
    if (!linear) prof::mark("layer.full_attn", {a});
    x = mx::add(x, a);
    const mx::array hn =
        mx::fast::rms_norm(x, weight(weights, P + ".post_attention_layernorm.weight"), eps);
    x = mx::add(x, mlp_block(hn, weights, P + ".mlp", config));
    prof::mark("layer.mlp", {x});
    eval_layer_boundary(x, i, n);
  }
  // A layer that throws leaves pos as it was, although caches written by it or by earlier layers
  // keep their new contents.
  state.pos += L;
  return x;
}

mx::array forward_logits(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t L) {
  const mx::array hn = mx::fast::rms_norm(h, weight(weights, "language_model.model.norm.weight"),
                                          config.rms_norm_eps);
  // Slicing keeps the row two-dimensional: with L = 3 this is row 2, shaped [1, hidden_size].
  const mx::array last = mx::slice(hn, {L - 1, 0}, {L, config.hidden_size});
  arch_set_last_hidden(last);
  if (!config.tie_word_embeddings && !weights.contains(kHead + ".weight")) {
    throw std::runtime_error("untied Qwen 3.8 checkpoint is missing language_model.lm_head.weight");
  }
  const std::string& head = config.tie_word_embeddings ? kEmbed : kHead;
  if (arch_all_logits_flag()) {
    // Cleared before the product, so the next call returns a single row again even if this one
    // throws in the head.
    arch_all_logits_flag() = false;
    return qlinear(hn, weights, head, config);
  }
  mx::array logits = mx::reshape(qlinear(last, weights, head, config), {config.vocab_size});
  prof::mark("lm_head", {logits});
  return logits;
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  register_forward_snapshot_once();
  SeqState& state = active_seq_state();
  prepare_active_seq(state, config);
  const int32_t L = tokens.shape(0);
  mx::array x = embed_lookup(tokens, weights, config);
  const int32_t exit_layer = arch_draft_exit_layer();
  // Cleared before the layers run, so a failure inside them cannot pass the exit on to the next
  // call.
  if (exit_layer >= 0) arch_draft_exit_layer() = -1;  // an early exit is for this call only
  const mx::array h = run_decoder_layers(std::move(x), weights, config, state, L, exit_layer);
  return forward_logits(h, weights, config, L);
}

}  // namespace quon::qwen38

namespace quon::qwen38moe {

mx::array forward(const mx::array&, const WeightMap&, const ModelConfig&) {
  throw std::runtime_error("Qwen 3.8 MoE pack is registered but no 3.8 MoE checkpoint is wired yet");
}

}  // namespace quon::qwen38moe
