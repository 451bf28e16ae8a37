/*
 * Runs one draft step of an extra decoder layer that guesses a further token from the latest token
 * and the model's hidden state. draft() chains project_input, layer0 and logits_from_hidden, and
 * the hidden state it returns is the input for the next step. Steps share the cache in caches()
 * and the offset in pos(), so they must run in sequence, with reset() before an unrelated
 * sequence. Packed weights carry no stored width here: bits and group size are worked out from
 * array shapes at each product.
 */
#include "win-tarvo-server/arch/qwen35_mtp/mtp_head.h"

#include <stdexcept>

#include "win-tarvo-server/arch/qwen38/full_attn.h"
#include "win-tarvo-server/arch/qwen38/qlinear.h"
#include "win-tarvo-server/backend/lowbit_kernels.h"
#include "win-tarvo-server/backend/qmm_packed.h"

namespace quon::qwen35_mtp {
namespace {

const std::string kEmbed = "language_model.model.embed_tokens";

std::optional<mx::array> optional_weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) return std::nullopt;
  return it->second;
}

mx::array norm(const mx::array& x, const WeightMap& weights, const std::string& name,
               const ModelConfig& config) {
  return mx::fast::rms_norm(x, weight(weights, name), config.rms_norm_eps);
}

// For 64 inputs, a row of 4 packed 32-bit words and 2 scales means 4 * 32 / 64 = 2 bits in groups
// of 64 / 2 = 32. The rethrow adds the tensor's prefix, since the shapes alone would not tell
// which projection is wrong.
qwen38::QuantParams params_for(const mx::array& w, const mx::array& scales, int64_t in,
                               const std::string& prefix) {
  try {
    return qwen38::infer_quant_params(w.shape(-1), scales.shape(-1), in);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(prefix + ": " + e.what());
  }
}

}  // namespace

std::vector<Cache>& caches() {
  static std::vector<Cache> c;
  return c;
}

int32_t& pos() {
  static int32_t p = 0;
  return p;
}

// The reference points into the map, so it holds only while that entry stays there.
const mx::array& weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

bool has_weight(const WeightMap& weights, const std::string& name) {
  return weights.contains(name);
}

mx::array silu(const mx::array& x) { return mx::multiply(x, mx::sigmoid(x)); }

// Both go together: keys cached at old offsets would not fit a position that restarts at 0.
void reset() {
  caches().clear();
  pos() = 0;
}

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                  const ModelConfig& config) {
  // Ternary projections may be stored with scales only, so missing biases are passed on as nullopt
  // and are not an error.
  const std::optional<mx::array> biases = optional_weight(weights, prefix + ".biases");
  const mx::array& w = weight(weights, prefix + ".weight");
  const mx::array& scales = weight(weights, prefix + ".scales");
  const qwen38::QuantParams qp = params_for(w, scales, x.shape(-1), prefix);
  const bool ternary = config.quant_mode == "ternary";
  if ((ternary && qp.bits == 2) || (!ternary && qp.bits == 1)) {
    return qmm_packed(x, w, scales, biases, qp.group_size, qp.bits, ternary);
  }
  return mx::quantized_matmul(x, w, scales, biases, true, qp.group_size, qp.bits,
                              config.quant_mode);
}

mx::array project_input(const mx::array& token, const mx::array& hidden, const WeightMap& weights,
                        const ModelConfig& config) {
  const mx::array ids = token.dtype() == mx::int32 ? token : mx::astype(token, mx::int32);
  // Only the rows of the requested ids are picked, still packed, so the whole table is never
  // expanded. Scales and biases are picked by the same ids to stay aligned with their rows.
  const mx::array rows = mx::take(weight(weights, kEmbed + ".weight"), ids, 0);
  const mx::array scales = mx::take(weight(weights, kEmbed + ".scales"), ids, 0);
  const qwen38::QuantParams qp = params_for(rows, scales, config.hidden_size, kEmbed);
  std::optional<mx::array> biases = optional_weight(weights, kEmbed + ".biases");
  if (biases) biases = mx::take(*biases, ids, 0);
  const mx::array e = qp.bits == 1 ? affine1_dequant(rows, scales, biases, qp.group_size)
                                   : mx::dequantize(rows, scales, biases, qp.group_size, qp.bits,
                                                    config.quant_mode);
  // The embedding comes first and the hidden state second, the order "mtp.fc" has its columns in.
  // With hidden_size 64 the joined width is 128, which qlinear takes as the input width when
  // inferring the packing.
  const mx::array joined =
      mx::concatenate({norm(e, weights, "mtp.pre_fc_norm_embedding.weight", config),
                       norm(hidden, weights, "mtp.pre_fc_norm_hidden.weight", config)},
                      -1);
  return qlinear(joined, weights, "mtp.fc", config);
}

mx::array attention(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    const ModelConfig& config, Cache& cache) {
  // The head's layer is the gated attention of the hybrid models, through the head's product.
  const qwen38::LinearFn linear = [&weights, &config](const mx::array& in,
                                                      const std::string& base) {
    return qlinear(in, weights, base, config);
  };
  // The offset is read here but not advanced; layer0 does that once the step is built.
  return qwen38::gated_attn(x, weights, prefix, config, cache.keys, cache.values, pos(), linear);
}

mx::array mlp(const mx::array& x, const WeightMap& weights, const std::string& prefix,
              const ModelConfig& config) {
  const mx::array g = silu(qlinear(x, weights, prefix + ".gate_proj", config));
  return qlinear(mx::multiply(g, qlinear(x, weights, prefix + ".up_proj", config)), weights,
                 prefix + ".down_proj", config);
}

mx::array layer0(const mx::array& x, const WeightMap& weights, const ModelConfig& config) {
  // After a reset the list is empty, so the first step gets a fresh cache; later steps keep
  // theirs.
  if (caches().size() != 1) caches().assign(1, Cache{});
  const mx::array a = attention(norm(x, weights, "mtp.layers.0.input_layernorm.weight", config),
                                weights, "mtp.layers.0", config, caches()[0]);
  const mx::array h = mx::add(x, a);
  const mx::array m =
      mlp(norm(h, weights, "mtp.layers.0.post_attention_layernorm.weight", config), weights,
          "mtp.layers.0.mlp", config);
  const mx::array out = mx::add(h, m);
  // Advancing by one matches an input of a single position, and must follow attention, which uses
  // the old value: the first step after a reset runs at offset 0.
  pos() += 1;
  return norm(out, weights, "mtp.norm.weight", config);
}

mx::array logits_from_hidden(const mx::array& h, const WeightMap& weights,
                             const ModelConfig& config) {
  // The reshape drops the leading axis and fits one row only, as two rows would hold 2 *
  // vocab_size values.
  return mx::reshape(qlinear(h, weights, kEmbed, config), {config.vocab_size});
}

std::vector<mx::array> draft(const mx::array& token, const mx::array& hidden,
                             const WeightMap& weights, const ModelConfig& config) {
  const mx::array h = layer0(project_input(token, hidden, weights, config), weights, config);
  return {logits_from_hidden(h, weights, config), h};
}

}  // namespace quon::qwen35_mtp
