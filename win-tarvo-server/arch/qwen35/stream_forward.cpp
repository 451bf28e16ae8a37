// The layer-streaming forward of the dense hybrid model and its registration.
#include "win-tarvo-server/arch/qwen35/stream_forward.h"

#include <optional>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "win-tarvo-server/arch/qwen35/embed.h"
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35/full_attn.h"
#include "win-tarvo-server/arch/qwen35/linear_attn.h"
#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/backend/lowbit_kernels.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/layer_eval.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon::qwen35 {

namespace {

std::string layer_group(int32_t i) { return "layer." + std::to_string(i); }

double seconds(StreamClock::time_point from, StreamClock::time_point to) {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) /
         1e9;
}

// A persister hands out a layer's tensors as the checkpoint stores them, where the convolution
// kernel of a linear-attention layer is (channels, 1, K); the layer reads it as (channels, K, 1),
// the layout the loaded weight map has. The same view the loader makes.
void conv_kernel_to_loaded_layout(WeightMap& weights, const std::string& layer_prefix) {
  auto it = weights.find(layer_prefix + ".linear_attn.conv1d.weight");
  if (it == weights.end()) return;
  mx::array& w = it->second;
  if (w.ndim() == 3 && w.shape(1) == 1 && w.shape(2) > 1) w = mx::swapaxes(w, 1, 2);
}

// Sequence id -> its streamed state. Made on the first call and kept until exit; entries are
// never removed, and stay at one address while others are added.
std::unordered_map<uint64_t, StreamSeqState>& stream_seqs() {
  static std::unordered_map<uint64_t, StreamSeqState> g_seqs;
  return g_seqs;
}

// Registered so that a server told to stream (or started bounded) runs this model's own layers.
const bool kRegistered = [] {
  arch_register_stream("Qwen3_5ForConditionalGeneration", &stream_forward);
  return true;
}();

}  // namespace

mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream) {
  // An empty call would run the layers over nothing and then slice row -1; refused while the
  // sequence is still as its last call left it.
  if (tokens.ndim() != 1 || tokens.shape(0) == 0) {
    throw std::invalid_argument("Qwen3.5 streamed forward needs a one-axis array of tokens");
  }
  const int32_t n = config.num_hidden_layers;
  if (n < 0) throw std::length_error("Qwen3.5 streamed forward: negative layer count");
  StreamSeqState& state = stream_seqs()[arch_active_seq()];
  if (arch_reset_flag()) {
    state.caches.clear();
    state.offset = 0;
    arch_reset_flag() = false;
  }
  // Records of another layer count belong to another model: every layer starts empty, while
  // the position goes on.
  if (state.caches.size() != static_cast<size_t>(n)) {
    state.caches.assign(static_cast<size_t>(n), LayerCache{});
  }
  const bool metrics = wsm::enabled();
  if (metrics) wsm::reset();
  const StreamClock::time_point start = StreamClock::now();
  WeightMap embedding;
  mx::array hidden =
      load_stream_embed(tokens, persister, config, stream, layout, metrics, embedding);
  PrefetchWorker worker(persister);
  for (int32_t i = 0; i < n; ++i) {
    hidden = stream_one_layer(std::move(hidden), i, persister, worker, layout, config, stream,
                              metrics, state);
  }
  state.offset += tokens.shape(0);
  mx::array normed = stream_final_norm(hidden, persister, layout, config, metrics);
  return stream_lm_head(normed, embedding, persister, layout, config, metrics, start);
}

mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, bool metrics, WeightMap& embedding) {
  const StreamClock::time_point t0 = StreamClock::now();
  embedding = persister.load_layer("embed");
  materialize(embedding);
  if (metrics) record_load_metric("embed", t0, embedding);
  mx::array hidden = embed_tokens(embedding, tokens, config, layout.embed);
  if (!(stream.resident_embed || layout.tied)) {
    // The lazy rows would keep the whole table alive until the first layer is evaluated: they
    // are computed first, so that the table goes now.
    mx::eval(hidden);
    embedding.clear();
  }
  return hidden;
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens, const ModelConfig& config,
                       const std::string& name) {
  const mx::array ids = tokens.dtype() == mx::int32 ? tokens : mx::astype(tokens, mx::int32);
  const mx::array& w = weights.at(name + ".weight");
  const mx::array& scales = weights.at(name + ".scales");
  // The row width is the model's; a per-tensor entry of the configuration is not read here.
  const auto [group_size, bits] =
      infer_group_bits(config.hidden_size, w.shape(-1), scales.shape(-1));
  std::optional<mx::array> biases;
  if (auto b = weights.find(name + ".biases"); b != weights.end()) {
    biases = mx::take(b->second, ids, 0);
  }
  const mx::array rows = mx::take(w, ids, 0);
  const mx::array s = mx::take(scales, ids, 0);
  if (bits == 1) return affine1_dequant(rows, s, biases, group_size);
  if (bits == 2 && config.quant_mode == "ternary") return ternary_rows(rows, s, group_size);
  return mx::dequantize(rows, s, biases, group_size, bits, config.quant_mode);
}

mx::array stream_one_layer(mx::array hidden, int32_t layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream, bool metrics,
                           StreamSeqState& state) {
  return stream_layer_group(std::move(hidden), layer, persister, worker, layout, config, stream,
                            metrics, [&](mx::array h, const WeightMap& weights) {
                              return residual_decoder_block(std::move(h), weights, layer, layout,
                                                            config, state);
                            });
}

mx::array stream_layer_group(mx::array hidden, int32_t layer, ModelPersister& persister,
                             PrefetchWorker& worker, const LayerLayout& layout,
                             const ModelConfig& config, const StreamConfig& stream, bool metrics,
                             const StreamLayerBlock& block) {
  const std::string group = layer_group(layer);
  const bool prefetched = stream.prefetch && worker.has_pending(group);
  const StreamClock::time_point t0 = StreamClock::now();
  WeightMap weights = stream.prefetch ? worker.take(group) : persister.load_layer(group);
  conv_kernel_to_loaded_layout(weights, layout.layer_prefix + std::to_string(layer));
  materialize(weights);
  const StreamClock::time_point t1 = StreamClock::now();
  const uint64_t bytes = metrics ? wm_nbytes(weights) : 0;
  hidden = block(std::move(hidden), weights);
  // The layer is computed completely before its weights go.
  mx::eval(hidden);
  const StreamClock::time_point t2 = StreamClock::now();
  weights.clear();
  const StreamClock::time_point t3 = StreamClock::now();
  if (metrics) record_layer_metric(group, t0, t1, t2, t3, bytes, prefetched);
  eval_layer_boundary(hidden, layer, config.num_hidden_layers);
  // Only now, with this layer's group released: one group computing, at most one loading.
  if (stream.prefetch && layer + 1 < config.num_hidden_layers) {
    worker.prefetch(layer_group(layer + 1));
  }
  return hidden;
}

mx::array residual_decoder_block(mx::array hidden, const WeightMap& weights, int32_t layer,
                                 const LayerLayout& layout, const ModelConfig& config,
                                 StreamSeqState& state) {
  const std::string P = layout.layer_prefix + std::to_string(layer);
  LayerCache& cache = state.caches[static_cast<size_t>(layer)];
  mx::array x =
      mx::fast::rms_norm(hidden, weights.at(P + ".input_layernorm.weight"), config.rms_norm_eps);
  mx::array a = config.layer_type(layer) == "linear_attention"
                    ? linear_attn(x, weights, P + ".linear_attn", config, cache)
                    : full_attn(x, weights, P, config, cache, state.offset);
  hidden = mx::add(hidden, a);
  mx::array x2 = mx::fast::rms_norm(hidden, weights.at(P + ".post_attention_layernorm.weight"),
                                    config.rms_norm_eps);
  return mx::add(hidden, mlp_block(x2, weights, P + ".mlp", config));
}

mx::array stream_final_norm(const mx::array& hidden, ModelPersister& persister,
                            const LayerLayout& layout, const ModelConfig& config, bool metrics) {
  const StreamClock::time_point t0 = StreamClock::now();
  const WeightMap weights = persister.load_layer("norm");
  materialize(weights);
  if (metrics) record_load_metric("norm", t0, weights);
  const int32_t T = hidden.shape(0);
  mx::array last = mx::slice(hidden, {T - 1, 0}, {T, config.hidden_size});
  return mx::fast::rms_norm(last, weights.at(layout.final_norm + ".weight"), config.rms_norm_eps);
}

mx::array stream_lm_head(const mx::array& normed, const WeightMap& embedding,
                         ModelPersister& persister, const LayerLayout& layout,
                         const ModelConfig& config, bool metrics, StreamClock::time_point start) {
  const WeightMap head = layout.tied ? WeightMap{} : load_stream_head(persister, metrics);
  const WeightMap& source = layout.tied ? embedding : head;
  mx::array logits = mx::reshape(qlinear(normed, source, lm_head_base(source, config), config),
                                 {config.vocab_size});
  finish_stream_logits(logits, metrics, start);
  return logits;
}

WeightMap load_stream_head(ModelPersister& persister, bool metrics) {
  const StreamClock::time_point t0 = StreamClock::now();
  WeightMap head = persister.load_layer("head");
  materialize(head);
  if (metrics) record_load_metric("head", t0, head);
  return head;
}

void finish_stream_logits(const mx::array& logits, bool metrics, StreamClock::time_point start) {
  if (!metrics) return;
  mx::eval(logits);
  wsm::set_prefill_s(seconds(start, StreamClock::now()));
}

void record_layer_metric(const std::string& group, StreamClock::time_point t0,
                         StreamClock::time_point t1, StreamClock::time_point t2,
                         StreamClock::time_point t3, uint64_t bytes, bool prefetched) {
  wsm::LayerMetric row;
  row.group = group;
  row.load_s = seconds(t0, t1);
  row.bytes = bytes;
  row.compute_s = seconds(t1, t2);
  row.evict_s = seconds(t2, t3);
  row.prefetched = prefetched;
  row.rss_bytes = wsm::process_rss_bytes();
  wsm::record(row);
}

void record_load_metric(const std::string& group, StreamClock::time_point t0,
                        const WeightMap& weights) {
  wsm::LayerMetric row;
  row.group = group;
  row.load_s = seconds(t0, StreamClock::now());
  row.bytes = wm_nbytes(weights);
  row.rss_bytes = wsm::process_rss_bytes();
  wsm::record(row);
}

}  // namespace quon::qwen35
