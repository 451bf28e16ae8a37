// Streamed decoder forwards over the Llama and dense Qwen 3 layer functions.
#include "win-tarvo-server/arch/stream_forward.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon {

namespace {

// The key a decoder layer is loaded, prefetched and recorded under, with the index counted from
// zero: the first layer is "layer.0". The request that starts a prefetch and the take() that
// collects it must use the same string, so both build it here.
std::string layer_group(int i) { return "layer." + std::to_string(i); }

// The result refers into `weights`, so it must not be used after the group is cleared.
const mx::array& need(const WeightMap& weights, const std::string& name) {
  return weights.at(name);  // a missing tensor throws std::out_of_range
}

double seconds(StreamClock::time_point from, StreamClock::time_point to) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1e9;
}

// A row for a group that is only loaded (embedding, norm, head): no compute or release time.
void record_load_row(const std::string& key, StreamClock::time_point t, const WeightMap& group) {
  wsm::LayerMetric row;
  row.group = key;
  // The load is taken to end at this call, so callers record straight after materialize(); work
  // placed between the two would be counted as loading.
  row.load_s = seconds(t, StreamClock::now());
  row.bytes = wm_nbytes(group);
  row.rss_bytes = wsm::process_rss_bytes();
  wsm::record(row);
}

// Adapts the Llama norm to the `final_norm` slot of StreamedLayers, which hands over the whole
// configuration instead of an epsilon.
mx::array llama_norm(const mx::array& x, const mx::array& weight, const ModelConfig& config) {
  return llama::rms_norm(x, weight, config.rms_norm_eps);
}

// The resident dense Qwen 3 forward normalises with 1e-6 whatever the configuration says; the
// streamed one must give its tokens.
mx::array qwen3_norm(const mx::array& x, const mx::array& weight, const ModelConfig&) {
  return qwen3dense::rms_norm(x, weight);
}

mx::array qwen3_block(mx::array h, const WeightMap& weights, int layer, const LayerLayout& layout,
                      const ModelConfig& config) {
  // Tensor names are this prefix plus the part within the layer: a layer prefix of "model.layers."
  // and layer 3 give "model.layers.3.input_layernorm.weight".
  const std::string p = layout.layer_prefix + std::to_string(layer) + ".";
  mx::array x = qwen3dense::rms_norm(h, need(weights, p + "input_layernorm.weight"));
  // `h` takes in the attention result before the second norm reads it, so the feed-forward part
  // works on the updated state and not on the block's input.
  h = mx::add(h, qwen3dense::attention(x, weights, layer, config));
  mx::array y = qwen3dense::rms_norm(h, need(weights, p + "post_attention_layernorm.weight"));
  return mx::add(h, qwen3dense::dense_mlp(y, weights, layer, config));
}

bool fits(int64_t bits, int64_t group) {
  const bool bits_ok =
      bits == 1 || bits == 2 || bits == 3 || bits == 4 || bits == 5 || bits == 6 || bits == 8;
  return bits_ok && (group == 32 || group == 64 || group == 128);
}

// Bit width and group size of a packed embedding table from its word and scale columns and
// the hidden size.
std::pair<int, int> embed_quant_shape(int64_t w, int64_t s, int64_t d) {
  // A row stores d values of b bits in w 32-bit words, so 32 * w = d * b, and one scale serves g
  // values, so d = s * g. With d = 1024, w = 128 and s = 16 that gives 4096 / 1024 = 4 bits and
  // groups of 1024 / 16 = 64. The remainder tests keep a rounded quotient from passing as a real
  // packing, and the positive checks come first because d and s are divisors.
  if (d >= 1 && w > 0 && s > 0 && (32 * w) % d == 0 && d % s == 0) {
    const int64_t b = 32 * w / d, g = d / s;
    if (fits(b, g)) return {static_cast<int>(b), static_cast<int>(g)};
  }
  // The hidden size did not lead to a known packing, so the row length is derived from each width
  // in turn. The smallest width that fits wins: w = 128 and s = 16 skip 1 bit (4096 values, groups
  // of 256) and settle on 2 bits with groups of 128, although 4 bits with groups of 64 would fit
  // too. That ambiguity is why the hidden size is tried first.
  if (w > 0 && s > 0) {
    for (int64_t b : {1, 2, 3, 4, 5, 6, 8}) {
      if ((32 * w) % b != 0) continue;
      const int64_t k = 32 * w / b;
      if (k % s != 0) continue;
      const int64_t g = k / s;
      if (g == 32 || g == 64 || g == 128) return {static_cast<int>(b), static_cast<int>(g)};
    }
  }
  // Nothing fits: the plain quotients, for the dequantiser to judge. A zero divisor would be
  // undefined behaviour here, so it is refused by name instead.
  if (d < 1 || s < 1) {
    throw std::runtime_error("model.embed_tokens: cannot infer the packing of the quantized table");
  }
  return {static_cast<int>(32 * w / d), static_cast<int>(d / s)};
}

// The streamed forwards of the architectures whose layers they compute. Registered here, beside
// them, so that any program that links them can stream.
const bool kRegistered = [] {
  // These calls run during static initialisation, so the registry must be able to take entries at
  // that time. Mistral shares the Llama entry because its layers are computed by the same
  // functions.
  arch_register_stream("LlamaForCausalLM", &stream_forward);
  arch_register_stream("MistralForCausalLM", &stream_forward);
  arch_register_stream("Qwen3ForCausalLM", &qwen3_stream_forward);
  return true;
}();

}  // namespace

void note_stream_layer(int layer, int count) {
  std::fprintf(stderr, "[mlx-tarvo] stream layer %d/%d\n", layer + 1, count);
  std::fflush(stderr);
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  const std::string table = "model.embed_tokens";
  auto scales = weights.find(table + ".scales");
  // The presence of a scales tensor alone decides whether the table is packed; without one the
  // rows are gathered directly from the weight.
  if (scales == weights.end()) return mx::take(need(weights, table + ".weight"), tokens, 0);
  const mx::array& w = need(weights, table + ".weight");
  std::optional<mx::array> biases;
  if (auto b = weights.find(table + ".biases"); b != weights.end()) biases = b->second;
  // An array without dimensions has no last axis to ask for, so it counts as zero columns. Zero
  // scale columns make embed_quant_shape throw instead of dividing by zero.
  const int64_t wcols = w.ndim() > 0 ? w.shape(-1) : 0;
  const int64_t scols = scales->second.ndim() > 0 ? scales->second.shape(-1) : 0;
  const auto [bits, group] = embed_quant_shape(wcols, scols, config.hidden_size);
  const std::string mode = config.quant_mode.empty() ? "affine" : config.quant_mode;
  mx::array dense = mx::dequantize(w, scales->second, biases, group, bits, mode);
  return mx::take(dense, tokens, 0);
}

const StreamedLayers& llama_streamed_layers() {
  // The table is filled by position, so the entries must stay in the order of the fields of
  // StreamedLayers. It holds the addresses of the Llama caches, not copies, so resets and appended
  // entries are seen through it.
  static const StreamedLayers layers{&llama::reset_cache, &llama::k_caches,
                                     &llama::cache_len,   &residual_decoder_block,
                                     &llama_norm,         &llama::output_projection};
  return layers;
}

const StreamedLayers& qwen3_streamed_layers() {
  static const StreamedLayers layers{&qwen3dense::reset_cache,
                                     &qwen3dense::k_caches,
                                     &qwen3dense::cache_len,
                                     &qwen3_block,
                                     &qwen3_norm,
                                     &qwen3dense::qlinear};
  return layers;
}

void record_layer_metric(const std::string& key, StreamClock::time_point t1,
                         StreamClock::time_point t2, StreamClock::time_point t3,
                         StreamClock::time_point t4, uint64_t bytes, bool prefetched) {
  wsm::LayerMetric row;
  row.group = key;
  row.load_s = seconds(t1, t2);
  row.compute_s = seconds(t2, t3);
  row.evict_s = seconds(t3, t4);
  row.bytes = bytes;
  row.prefetched = prefetched;
  // Sampled when the row is recorded, which stream_one_layer does after releasing the group, so it
  // is not the peak reached while the layer was computing.
  row.rss_bytes = wsm::process_rss_bytes();
  wsm::record(row);
}

mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, bool metrics, WeightMap& held) {
  const StreamClock::time_point t = StreamClock::now();
  held = persister.load_layer("embed");
  // Done before the load time is taken, so that this work counts as loading and not as part of the
  // first layer.
  materialize(held);
  if (metrics) record_load_row("embed", t, held);
  mx::array rows = embed_tokens(held, tokens, config);
  if (!(stream.resident_embed || layout.tied)) {
    // The rows must not keep the whole table alive through a lazy node once the group goes.
    mx::eval(rows);
    held.clear();
  }
  return rows;
}

mx::array residual_decoder_block(mx::array h, const WeightMap& weights, int layer,
                                 const LayerLayout& layout, const ModelConfig& config) {
  const std::string p = layout.layer_prefix + std::to_string(layer) + ".";
  // The epsilon comes from the configuration here, unlike in qwen3_block, where the norm is called
  // without one.
  const float eps = config.rms_norm_eps;
  mx::array x = llama::rms_norm(h, need(weights, p + "input_layernorm.weight"), eps);
  h = mx::add(h, llama::attention(x, weights, layer, config));
  mx::array y = llama::rms_norm(h, need(weights, p + "post_attention_layernorm.weight"), eps);
  return mx::add(h, llama::mlp(y, weights, layer, config));
}

mx::array stream_one_layer(mx::array h, int layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream, bool metrics,
                           const StreamedLayers& layers) {
  note_stream_layer(layer, config.num_hidden_layers);
  const std::string key = layer_group(layer);
  // Asked before take() collects the load. It is false for the first layer of a pass, since the
  // worker is new and the first prefetch starts only after that layer; take() must therefore also
  // serve a key that was not requested ahead.
  const bool prefetched = stream.prefetch && worker.has_pending(key);
  const StreamClock::time_point t1 = StreamClock::now();
  WeightMap group = stream.prefetch ? worker.take(key) : persister.load_layer(key);
  materialize(group);
  const StreamClock::time_point t2 = StreamClock::now();
  // Counted while the group is still filled; after the clear below there would be nothing left to
  // add up.
  const uint64_t bytes = metrics ? wm_nbytes(group) : 0;
  mx::array out = layers.block(std::move(h), group, layer, layout, config);
  // MLX arrays are lazy. Without this evaluation the pending graph would keep the layer's weights
  // alive past the clear, so memory would grow with each layer, and the compute time would cover
  // only building the graph.
  mx::eval(out);
  const StreamClock::time_point t3 = StreamClock::now();
  group.clear();
  const StreamClock::time_point t4 = StreamClock::now();
  if (metrics) record_layer_metric(key, t1, t2, t3, t4, bytes, prefetched);
  // Only after this layer is computed and freed: at most one layer computing, one loading.
  if (stream.prefetch && layer + 1 < config.num_hidden_layers) {
    worker.prefetch(layer_group(layer + 1));
  }
  return out;
}

mx::array stream_final_norm(const mx::array& h, ModelPersister& persister,
                            const LayerLayout& layout, const ModelConfig& config, bool metrics,
                            const StreamedLayers& layers) {
  const StreamClock::time_point t = StreamClock::now();
  WeightMap norm = persister.load_layer("norm");
  materialize(norm);
  if (metrics) record_load_row("norm", t, norm);
  // Only the last position is needed to choose the next token. The index is a one-element array,
  // not a scalar, so the row axis stays: five positions give index 4 and a result of one row.
  mx::array last = mx::take(h, mx::array({h.shape(0) - 1}, {1}, mx::int32), 0);
  return layers.final_norm(last, need(norm, layout.final_norm + ".weight"), config);
}

mx::array stream_lm_head(const mx::array& x, const WeightMap& held, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config, bool metrics,
                         StreamClock::time_point t0, const StreamedLayers& layers) {
  // An mx::array has no empty state, so the optional stands in until one of the branches has
  // produced the logits.
  std::optional<mx::array> logits;
  if (layout.tied) {
    // `held` still contains the embedding table here because load_stream_embed does not clear it
    // for a tied layout.
    logits = layers.project(x, held, layout.embed, config);
  } else {
    const StreamClock::time_point t = StreamClock::now();
    WeightMap head = persister.load_layer("head");
    materialize(head);
    if (metrics) record_load_row("head", t, head);
    logits = layers.project(x, head, layout.lm_head, config);
  }
  if (metrics) {
    // Evaluated before the clock is read, since the final norm and the projection may still be
    // pending and would otherwise be missing from the prefill time.
    mx::eval(*logits);
    wsm::set_prefill_s(seconds(t0, StreamClock::now()));
  }
  return *std::move(logits);
}

mx::array stream_forward_over(const StreamedLayers& layers, const mx::array& tokens,
                              ModelPersister& persister, const LayerLayout& layout,
                              const ModelConfig& config, const StreamConfig& stream) {
  // As in the resident forwards: a first pass (or one after a layer-count change) has no cache
  // entry per layer yet, and attention must not index past them.
  if (arch_reset_flag() || std::ssize(*layers.k_caches) < config.num_hidden_layers) {
    layers.reset_cache(config.num_hidden_layers);
  }
  const bool metrics = wsm::enabled();
  // Clears the metrics before the embedding row is recorded, so the rows belong to this pass
  // alone.
  if (metrics) wsm::reset();
  const StreamClock::time_point t0 = StreamClock::now();
  WeightMap held;
  mx::array h = load_stream_embed(tokens, persister, config, stream, layout, metrics, held);
  // The worker lives for one pass. The last layer starts no prefetch, so none is outstanding when
  // the norm and head are loaded directly from the persister.
  PrefetchWorker worker(persister);
  // The cache length is advanced once, after the loop, so that every layer of the pass starts from
  // the same position: 7 held positions and 5 new tokens make 12 only when all layers are done.
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    h = stream_one_layer(std::move(h), i, persister, worker, layout, config, stream, metrics,
                         layers);
  }
  *layers.cache_len += tokens.shape(0);
  mx::array x = stream_final_norm(h, persister, layout, config, metrics, layers);
  return stream_lm_head(x, held, persister, layout, config, metrics, t0, layers);
}

// Has the same parameters as qwen3_stream_forward, so the registry can hold either; the two differ
// only in the layer table they pass on.
mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream) {
  return stream_forward_over(llama_streamed_layers(), tokens, persister, layout, config, stream);
}

mx::array qwen3_stream_forward(const mx::array& tokens, ModelPersister& persister,
                               const LayerLayout& layout, const ModelConfig& config,
                               const StreamConfig& stream) {
  return stream_forward_over(qwen3_streamed_layers(), tokens, persister, layout, config, stream);
}

}  // namespace quon
