// Generic streamed decoder forward over the Llama layer functions.
#include "win-tarvo-server/stream/forward/stream_forward.h"

#include <cstdio>
#include <optional>
#include <stdexcept>

#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon {

namespace {

// Runs a decoder whose weights are loaded group by group, so a whole model need not be in memory.
// stream_forward drives it: the embedding rows become the hidden state h, each layer turns h into
// the next, and the last position passes through the final norm and the output projection. Groups
// are materialized before use and then let go, except that the embedding group can stay in held,
// because a tied model needs it again at the end. The llama cache is shared state, reset before
// the first layer and advanced after the last.
std::string layer_group(int i) { return "layer." + std::to_string(i); }

const mx::array& need(const WeightMap& weights, const std::string& name) {
  return weights.at(name);  // a missing tensor throws std::out_of_range
}

bool fits(int64_t bits, int64_t group) {
  const bool bits_ok = bits == 1 || bits == 2 || bits == 3 || bits == 4 || bits == 5 ||
                       bits == 6 || bits == 8;
  return bits_ok && (group == 32 || group == 64 || group == 128);
}

// Bit width and group size of a packed embedding table from its word and scale columns and
// the hidden size.
std::pair<int, int> embed_quant_shape(int64_t w, int64_t s, int64_t d) {
  // A row of d values at b bits fills w 32-bit words, and each group has one scale. With d = 4096,
  // w = 512 and s = 64, b = 32 * 512 / 4096 = 4 and g = 4096 / 64 = 64.
  if (d >= 1 && w > 0 && s > 0 && (32 * w) % d == 0 && d % s == 0) {
    const int64_t b = 32 * w / d, g = d / s;
    if (fits(b, g)) return {static_cast<int>(b), static_cast<int>(g)};
  }
  if (w > 0 && s > 0) {
    // Without a usable hidden size the lowest fitting width wins. For w = 512 and s = 64, 1 bit
    // gives a group of 256, which is refused, and 2 bits give 128, which is taken; the same table
    // read as 4 bits and 64 above, hence the hidden size is tried first.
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

}  // namespace

void materialize(const WeightMap& weights) {
  std::vector<mx::array> all;
  all.reserve(weights.size());
  for (const auto& [name, a] : weights) all.push_back(a);
  if (all.empty()) return;
  // Restores the thread's defaults through a destructor, so they also come back when eval throws.
  // The old values are captured here, before the switch below.
  struct DefaultsBack {
    mx::Device device = mx::default_device();
    mx::Stream stream = mx::default_stream(mx::default_device());
    ~DefaultsBack() {
      mx::set_default_device(device);
      mx::set_default_stream(stream);
    }
  } back;
  const mx::Device cpu(mx::Device::cpu, 0);
  mx::set_default_device(cpu);
  mx::set_default_stream(mx::default_stream(cpu));
  // MLX arrays are lazy; this forces the loads now instead of in the middle of a layer's
  // computation.
  mx::eval(all);
}

uint64_t wm_nbytes(const WeightMap& weights) {
  uint64_t total = 0;
  for (const auto& [name, a] : weights) total += static_cast<uint64_t>(a.size()) * a.itemsize();
  return total;
}

void note_stream_layer(int layer, int count) {
  std::fprintf(stderr, "[mlx-tarvo] stream layer %d/%d\n", layer + 1, count);
  std::fflush(stderr);
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  const std::string table = "model.embed_tokens";
  auto scales = weights.find(table + ".scales");
  if (scales == weights.end()) return mx::take(need(weights, table + ".weight"), tokens, 0);
  const mx::array& w = need(weights, table + ".weight");
  std::optional<mx::array> biases;
  if (auto b = weights.find(table + ".biases"); b != weights.end()) biases = b->second;
  // A table without dimensions has no last axis to ask for. A scale count of 0 then ends in the
  // named error of embed_quant_shape.
  const int64_t wcols = w.ndim() > 0 ? w.shape(-1) : 0;
  const int64_t scols = scales->second.ndim() > 0 ? scales->second.shape(-1) : 0;
  const auto [bits, group] = embed_quant_shape(wcols, scols, config.hidden_size);
  const std::string mode = config.quant_mode.empty() ? "affine" : config.quant_mode;
  mx::array dense = mx::dequantize(w, scales->second, biases, group, bits, mode);
  return mx::take(dense, tokens, 0);
}

mx::array load_stream_embed(const mx::array& tokens, ModelPersister& persister,
                            const ModelConfig& config, const StreamConfig& stream,
                            const LayerLayout& layout, WeightMap& held) {
  held = persister.load_layer("embed");
  materialize(held);
  mx::array rows = embed_tokens(held, tokens, config);
  // The tied case overrides the setting, since stream_lm_head projects with this table. Clearing
  // drops only the map's references: rows is not yet evaluated and keeps the arrays it needs.
  if (!(stream.resident_embed || layout.tied)) held.clear();
  return rows;
}

mx::array residual_decoder_block(mx::array h, const WeightMap& weights, int layer,
                                 const LayerLayout& layout, const ModelConfig& config) {
  const std::string p = layout.layer_prefix + std::to_string(layer) + ".";
  const float eps = config.rms_norm_eps;
  mx::array x = llama::rms_norm(h, need(weights, p + "input_layernorm.weight"), eps);
  // The sum uses the unnormalized h, and the second norm below reads the updated h, so the order
  // of these lines matters.
  h = mx::add(h, llama::attention(x, weights, layer, config));
  mx::array y = llama::rms_norm(h, need(weights, p + "post_attention_layernorm.weight"), eps);
  return mx::add(h, llama::mlp(y, weights, layer, config));
}

mx::array stream_one_layer(mx::array h, int layer, ModelPersister& persister,
                           PrefetchWorker& worker, const LayerLayout& layout,
                           const ModelConfig& config, const StreamConfig& stream) {
  note_stream_layer(layer, config.num_hidden_layers);
  const std::string key = layer_group(layer);
  // Layer 0 is not queued by any earlier call here, so take is also asked for a group that was
  // never prefetched.
  WeightMap group = stream.prefetch ? worker.take(key) : persister.load_layer(key);
  materialize(group);
  mx::array out = residual_decoder_block(std::move(h), group, layer, layout, config);
  // Must come before the clear: an unevaluated result still refers to the weights, so clearing
  // would free nothing and the graph would grow with each layer.
  mx::eval(out);
  group.clear();
  // Only after this layer is computed and freed: at most one layer computing, one loading.
  if (stream.prefetch && layer + 1 < config.num_hidden_layers) worker.prefetch(layer_group(layer + 1));
  return out;
}

mx::array stream_final_norm(const mx::array& h, ModelPersister& persister,
                            const LayerLayout& layout, const ModelConfig& config) {
  WeightMap norm = persister.load_layer("norm");
  materialize(norm);
  // Only the last position predicts the next token. An index array of one element keeps the axis:
  // 5 positions give row 4 as a 1-row result.
  mx::array last = mx::take(h, mx::array({h.shape(0) - 1}, {1}, mx::int32), 0);
  return llama::rms_norm(last, need(norm, layout.final_norm + ".weight"), config.rms_norm_eps);
}

mx::array stream_lm_head(const mx::array& x, const WeightMap& held, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config) {
  // Relies on held being filled, which load_stream_embed ensures for tied layouts.
  if (layout.tied) return llama::output_projection(x, held, layout.embed, config);
  WeightMap head = persister.load_layer("head");
  materialize(head);
  return llama::output_projection(x, head, layout.lm_head, config);
}

mx::array stream_forward(const mx::array& tokens, ModelPersister& persister,
                         const LayerLayout& layout, const ModelConfig& config,
                         const StreamConfig& stream) {
  if (arch_reset_flag()) llama::reset_cache(config.num_hidden_layers);
  WeightMap held;
  mx::array h = load_stream_embed(tokens, persister, config, stream, layout, held);
  // One worker serves the whole loop, because each layer queues the group that the next one takes.
  PrefetchWorker worker(persister);
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    h = stream_one_layer(std::move(h), i, persister, worker, layout, config, stream);
  }
  // Advanced once, after the loop, so all layers run with the same old length: with 10 cached
  // positions and 5 tokens each layer sees 10, and 15 holds from here on.
  llama::cache_len += tokens.shape(0);
  mx::array x = stream_final_norm(h, persister, layout, config);
  return stream_lm_head(x, held, persister, layout, config);
}

}  // namespace quon
