// The dense Qwen 3 forward, its layers and its cache snapshots.
#include "win-tarvo-server/arch/qwen3dense.h"

#include <stdexcept>

#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/qwen3_layers.h"
#include "win-tarvo-server/generate/layer_eval.h"

namespace quon::qwen3dense {

// Runs the dense forward over one process-wide attention cache and lets that cache be saved and
// restored. A forward picks the active sequence, rebuilds the cache when needed, and hands the
// shared layer loop its attention and feed-forward block as plain function pointers. Such pointers
// carry no state, so the cache lives in these namespace variables, which cache() bundles for the
// shared helpers. The length moves on in forward_output, after the last layer has run.
std::vector<mx::array> k_caches;
std::vector<mx::array> v_caches;
int32_t cache_len = 0;

namespace {

arch_detail::KvCache cache() { return {k_caches, v_caches, cache_len}; }
arch_detail::ParkedSequences sequences;

// The pair acts on the active sequence's cache.
std::shared_ptr<ArchCacheSnapshot> save_snapshot() {
  // The switch comes first: the copies below take whatever the three variables hold, which could
  // otherwise be another sequence's cache.
  arch_detail::use_active_sequence(cache(), sequences);
  auto snap = std::make_shared<DenseKvSnap>();
  snap->saved_k = k_caches;
  snap->saved_v = v_caches;
  snap->saved_len = cache_len;
  // Counts the full size of the arrays although only handles are copied: two layers with 1000-byte
  // keys and values add 4000.
  for (const auto* list : {&snap->saved_k, &snap->saved_v}) {
    for (const mx::array& a : *list) snap->bytes += a.nbytes();
  }
  return snap;
}

void restore_snapshot(const std::shared_ptr<ArchCacheSnapshot>& base) {
  // After a model switch another family's pair may be in force; its snapshots must not be
  // read as ours.
  auto snap = std::dynamic_pointer_cast<DenseKvSnap>(base);
  if (!snap) throw std::runtime_error("qwen3dense: cannot restore a snapshot of another model");
  arch_detail::use_active_sequence(cache(), sequences);
  // Copied, not moved, so the same snapshot can be restored again. Keys, values and length belong
  // together and are replaced as one.
  k_caches = snap->saved_k;
  v_caches = snap->saved_v;
  cache_len = snap->saved_len;
}

}  // namespace

void register_forward_snapshot_once() {
  // A load clears the pair, so the family registers again at its first forward after one.
  if (arch_has_snapshot_fns()) return;
  arch_register_snapshot_fns(&save_snapshot,
                             [](std::shared_ptr<ArchCacheSnapshot> s) { restore_snapshot(s); });
}

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name,
                  const ModelConfig& config) {
  return arch_detail::qwen3_linear(x, weights, name, config);
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  return arch_detail::embed_tokens(weights, tokens, config);
}

mx::array rms_norm(const mx::array& x, const mx::array& weight) {
  return arch_detail::qwen3_rms_norm(x, weight);
}

void reset_cache(int n_layers) { arch_detail::reset_cache(cache(), n_layers); }

std::tuple<mx::array, mx::array, mx::array> attn_qkv_rope(
    const mx::array& x, const WeightMap& weights, const std::string& prefix,
    const ModelConfig& config, int n_tokens, int n_heads, int n_kv_heads, int head_dim) {
  // The cached length is the rotary offset: with 9 tokens cached, a single new token is rotated as
  // position 9.
  return arch_detail::qwen3_qkv_rope(x, weights, prefix, config, n_tokens, n_heads, n_kv_heads,
                                     head_dim, cache_len);
}

mx::array attention(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config) {
  return arch_detail::qwen3_attention(x, weights, layer, config, cache(), "qwen3dense");
}

mx::array dense_mlp(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config) {
  return arch_detail::gated_mlp(x, weights, arch_detail::layer_prefix(layer) + "mlp.", config,
                                &qlinear);
}

mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens) {
  return arch_detail::qwen3_output(h, weights, config, n_tokens, cache_len);
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  register_forward_snapshot_once();
  arch_detail::use_active_sequence(cache(), sequences);
  // Checked after the sequence switch, which may have put other lists in place. The size test
  // catches a first forward with no reset requested, when the lists are still empty.
  if (arch_reset_flag() || std::ssize(k_caches) < config.num_hidden_layers) {
    reset_cache(config.num_hidden_layers);
  }
  const int32_t n_tokens = tokens.shape(0);
  // A prompt's layers are evaluated one by one, so its intermediates never pile up.
  auto layer_end = [](mx::array& h, int layer, const ModelConfig& c, int32_t n) {
    if (n > 1) eval_layer_boundary(h, layer, c.num_hidden_layers);
  };
  // layer_end captures nothing, which is what lets it convert to the plain pointer the loop takes.
  mx::array h = arch_detail::qwen3_layers(embed_tokens(weights, tokens, config), weights, config,
                                          n_tokens, &attention, &dense_mlp, layer_end);
  return forward_output(h, weights, config, n_tokens);
}

}  // namespace quon::qwen3dense
