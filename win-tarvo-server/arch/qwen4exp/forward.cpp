/*
 * Turns a call's token ids into logits while carrying the sequence's state forward. forward()
 * fetches the active sequence, embeds the ids, hands each layer its own cache and the same
 * starting position, then mixes the streams down for the head. Within a layer, hc_mix() derives
 * both the block input and the gates from the streams as they stand before the block, and
 * hc_inject() uses those gates on the block's output. The position moves only after the last
 * layer, so every layer of a call sees the same value.
 */
#include "win-tarvo-server/arch/qwen4exp/forward.h"

#include <algorithm>
#include <stdexcept>

#include "win-tarvo-server/arch/qwen4exp/full_attn.h"
#include "win-tarvo-server/arch/qwen4exp/linear_attn.h"
#include "win-tarvo-server/arch/qwen4exp/moe_block.h"
#include "win-tarvo-server/arch/qwen4exp/ple.h"
#include "win-tarvo-server/arch/qwen4exp/qlin.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/layer_eval.h"

namespace quon::qwen4exp {
namespace {

const std::string kEmbed = "language_model.model.embed_tokens";
const std::string kLayers = "language_model.model.layers.";
const std::string kMixer = "language_model.model.hyper_connection_mixer";
const std::string kHead = "language_model.lm_head";

// Dereferences the optional block unchecked; forward() tests for it before any call gets here.
int stream_count(const ModelConfig& config) { return config.qwen4_exp->hc_count; }

}  // namespace

mx::array embed_tokens(const mx::array& ids, const WeightMap& weights, const ModelConfig& config) {
  const mx::array& w = weight(weights, kEmbed + ".weight");
  const mx::array& scales = weight(weights, kEmbed + ".scales");
  std::optional<mx::array> biases;
  if (auto b = weights.find(kEmbed + ".biases"); b != weights.end()) biases = b->second;
  const int H = config.hidden_size;
  // Both widths come from stored shapes: a row packs H values into 32-bit words. With H = 64, 8
  // words give 8 * 32 / 64 = 4 bits, and 2 scale columns give groups of 32.
  const int bits = w.shape(1) * 32 / H;
  const int group = H / scales.shape(1);
  std::optional<mx::array> b;
  if (biases) b = mx::take(*biases, ids, 0);
  // Rows are picked before dequantising, so the cost follows T and not the vocabulary size.
  const mx::array rows = mx::dequantize(mx::take(w, ids, 0), mx::take(scales, ids, 0), b, group,
                                        bits, config.quant_mode);
  return mx::tile(rows, {1, stream_count(config)});
}

HcMixResult hc_mix(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                   const ModelConfig& config, bool with_inject) {
  const int T = x.shape(0);
  const int hc = stream_count(config), H = config.hidden_size;
  const mx::array xn =
      norm1p(x, weight(weights, prefix + ".hc_norm.weight"), config.rms_norm_eps, H);
  // Built in x's dtype so that the scaling does not promote the result.
  const mx::array s(1.0f / static_cast<float>(hc), x.dtype());
  const mx::array d = mx::multiply(qlin(xn, weights, prefix + ".input_mix_weight_down", config), s);
  const mx::array u = mx::multiply(d, mx::sigmoid(d));
  const mx::array w = mx::sigmoid(qlin(u, weights, prefix + ".input_mix_weight_up", config));
  const mx::array mixed =
      mx::mean(mx::multiply(mx::reshape(w, {T, hc, H}), mx::reshape(xn, {T, hc, H})), 1);
  HcMixResult r{mixed, std::nullopt};
  if (with_inject) {
    const mx::array p = mx::multiply(qlin(xn, weights, prefix + ".block_inject_weight", config), s);
    // A projection of 0 gives a gate of 1, which adds the block output unscaled; the range is (0,
    // 2).
    r.inject = mx::multiply(mx::array(2.0f, x.dtype()), mx::sigmoid(p));
  }
  return r;
}

mx::array hc_inject(const mx::array& streams, const mx::array& y, const mx::array& gates, int hc) {
  const int T = y.shape(0), D = y.shape(1);
  // Broadcasts [T, 1, D] against [T, hc, 1]; flattening the [T, hc, D] product puts stream j at
  // columns j * D onwards, matching the layout of streams.
  const mx::array spread = mx::multiply(mx::reshape(y, {T, 1, D}), mx::reshape(gates, {T, hc, 1}));
  return mx::add(streams, mx::reshape(spread, {T, hc * D}));
}

mx::array decoder_layer(const mx::array& h0, const std::vector<int64_t>& ids, int i,
                        LayerCache& cache, int pos, const WeightMap& weights,
                        const ModelConfig& config) {
  const std::string L = kLayers + std::to_string(i);
  const int hc = stream_count(config);
  const int T = h0.shape(0);
  mx::array h = h0;
  const std::vector<int>& listed = config.qwen4_exp->ple_layer_ids;
  // The listed ids count from 1: an entry of 2 selects i = 1.
  if (std::find(listed.begin(), listed.end(), i + 1) != listed.end()) {
    const std::string P = L + ".ple";
    mx::array e = [&] {
      const PleRowReader reader = ple_rows_pread(weights, P);
      return ple_embed(ids, cache, weights, P, config, reader);
    }();
    h = mx::add(h, ple_block(h, e, weights, P, config, cache));
  }
  const HcMixResult a = hc_mix(h, weights, L + ".attn_hyper_connection", config, true);
  const mx::array o = config.layer_type(i) == "linear_attention"
                          ? linear_attn(a.mixed, weights, L + ".linear_attn", config, cache)
                          : full_attn(a.mixed, weights, L + ".self_attn", config, cache, pos);
  h = hc_inject(h, o, *a.inject, hc);
  // MLX is lazy, so evaluating after each half keeps a long prompt's pending graph short;
  // single-token steps skip the extra synchronisation.
  if (T > 1) mx::eval(h);
  const HcMixResult b = hc_mix(h, weights, L + ".mlp_hyper_connection", config, true);
  const mx::array y = moe_block(b.mixed, weights, L, i, config);
  mx::array out = hc_inject(h, y, *b.inject, hc);
  if (T > 1) mx::eval(out);
  return out;
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  // Must come before active_seq(), so that a rejected configuration leaves the sequence and its
  // reset flag untouched.
  if (!config.qwen4_exp) {
    throw std::runtime_error("qwen4_exp: config has no qwen4 block (hc_count missing?)");
  }
  SeqState& seq = active_seq(config);
  const mx::array ids = tokens.dtype() == mx::int32 ? tokens : mx::astype(tokens, mx::int32);
  // The host copy, in element order even when the caller's ids are a strided view.
  const mx::array flat = mx::contiguous(ids);
  // data() below may only be read once the array is evaluated.
  mx::eval(flat);
  const int T = flat.size();
  std::vector<int64_t> host(flat.data<int32_t>(), flat.data<int32_t>() + T);
  // This architecture never stops early: a pending exit request is dropped.
  if (arch_draft_exit_layer() >= 0) arch_draft_exit_layer() = -1;
  mx::array h = embed_tokens(ids, weights, config);
  mx::eval(h);
  const int N = config.num_hidden_layers;
  for (int i = 0; i < N; ++i) {
    h = decoder_layer(h, host, i, seq.layers[i], seq.pos, weights, config);
    eval_layer_boundary(h, i, N);
  }
  seq.pos += T;
  const mx::array m = hc_mix(h, weights, kMixer, config, false).mixed;
  const mx::array last = mx::slice(m, {T - 1, 0}, {T, config.hidden_size});
  arch_set_last_hidden(last);
  if (arch_all_logits_flag()) {
    // The request holds for one call; left set, the next decode step would return [1, vocab_size]
    // instead of [vocab_size].
    arch_all_logits_flag() = false;
    return qlin(m, weights, kHead, config);
  }
  return mx::reshape(qlin(last, weights, kHead, config), {config.vocab_size});
}

}  // namespace quon::qwen4exp
