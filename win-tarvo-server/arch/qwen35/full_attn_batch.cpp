// The batched full-attention sublayer.
#include "win-tarvo-server/arch/qwen35/full_attn_batch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/arch/qwen35/row_state.h"
#include "win-tarvo-server/kvcache/arena/paged_arena.h"

namespace quon::qwen35 {
namespace {

// Runs full attention for several sequences in one step while each keeps its own cache. Rows of
// one length without a paged arena share every call except the cache append. With an arena, or for
// a single row, the rows are collected one by one, and their caches are padded to the longest and
// attended under an explicit mask. Rows of different lengths can be cut into runs of equal
// neighbours that share the input and output projections. Throughout, the inputs, offsets and
// caches of a row stand at the same index.
bool layer_paged(const KVPagingCtx* paging, int32_t layer) {
  return paging != nullptr && paging->arena != nullptr && paging->arena->is_paged(layer);
}

}  // namespace

// The path for a row that cannot share its products: it is projected, normalised, rotated and
// appended exactly as in the single-sequence sublayer.
FullAttnQkv project_full_row(const mx::array& x, const WeightMap& weights,
                             const std::string& prefix, const ModelConfig& config,
                             LayerCache& cache, int32_t offset) {
  return full_attn_qkv(x, weights, prefix, config, cache, offset);
}

// Appends one entry per row to each of the four output vectors, in row order, and leaves what they
// already held. There must be at least one row, since the first one sets the length. Each row's
// cache grows as a side effect.
void collect_full_batch_rows(const std::vector<mx::array>& xs,
                             std::vector<std::vector<LayerCache>>& row_caches,
                             const std::vector<int32_t>& offsets, int32_t layer,
                             const WeightMap& weights, const std::string& prefix,
                             const ModelConfig& config, const KVPagingCtx* paging,
                             std::vector<mx::array>& queries, std::vector<mx::array>& keys,
                             std::vector<mx::array>& values, std::vector<mx::array>& gates) {
  const bool paged = layer_paged(paging, layer);
  const size_t B = xs.size();
  queries.reserve(queries.size() + B);
  keys.reserve(keys.size() + B);
  values.reserve(values.size() + B);
  gates.reserve(gates.size() + B);
  // Rows of one length share one product per projection: each keeps the bits it gets alone,
  // and the weights are read once a step instead of once a row.
  const int32_t T = xs.front().shape(0);
  // A single row gains nothing from stacking, so it takes the path of its own.
  bool one_length = B > 1;
  for (const mx::array& x : xs) one_length = one_length && x.shape(0) == T;
  std::optional<FullAttnInputs> all;
  if (one_length) all = full_attn_inproj(mx::concatenate(xs, 0), weights, prefix, config);
  auto rows_of = [T](const mx::array& a, int32_t r) {
    return mx::slice(a, {r * T, 0}, {(r + 1) * T, a.shape(1)});
  };
  for (size_t b = 0; b < B; ++b) {
    LayerCache& cache = row_caches[b][layer];
    const int32_t i = static_cast<int32_t>(b);
    FullAttnQkv r =
        all ? full_attn_qkv_of(FullAttnInputs{rows_of(all->qg, i), rows_of(all->keys, i),
                                              rows_of(all->values, i)},
                               T, weights, prefix, config, cache, offsets[b])
            : project_full_row(xs[b], weights, prefix, config, cache, offsets[b]);
    // The projected keys and values are a complete substitute for the arena's copy: a row the
    // context does not name, or whose entry does not come back, keeps them.
    if (paged && b < paging->row_keys.size() && b < paging->row_tokens.size()) {
      // The arena is given the row's whole keys and values, cached and new, because the projection
      // step has already appended to the cache.
      paging->arena->store(paging->row_keys[b], layer, paging->row_tokens[b], r.keys, r.values);
      if (std::optional<KVPair> kv = paging->arena->load(paging->row_keys[b], layer)) {
        r.keys = kv->first;
        r.values = kv->second;
        // The cache takes the loaded arrays as well, so the next step appends to the same data
        // that this step attends over.
        cache.keys = r.keys;
        cache.values = r.values;
      }
    }
    queries.push_back(r.query);
    keys.push_back(r.keys);
    values.push_back(r.values);
    gates.push_back(r.gate);
  }
}

// Fills each row's cache with zeros at the end of the token axis until it holds Lmax tokens. With
// lengths 5 and 3, the second row gets 2 zero positions. Zero keys would still draw attention
// weight, so the result is only usable together with the mask that hides them.
void pad_kv_rows(const std::vector<mx::array>& keys, const std::vector<mx::array>& values,
                 const std::vector<int32_t>& lengths, int32_t Lmax, int32_t KVH, int32_t Dh,
                 std::vector<mx::array>& padded_keys, std::vector<mx::array>& padded_values) {
  for (size_t b = 0; b < keys.size(); ++b) {
    const int32_t d = Lmax - lengths[b];
    // The longest rows go in unchanged, without a concatenation.
    if (d < 1) {
      padded_keys.push_back(keys[b]);
      padded_values.push_back(values[b]);
      continue;
    }
    padded_keys.push_back(
        mx::concatenate({keys[b], mx::zeros({1, KVH, d, Dh}, keys[b].dtype())}, 2));
    padded_values.push_back(
        mx::concatenate({values[b], mx::zeros({1, KVH, d, Dh}, values[b].dtype())}, 2));
  }
}

// Builds an additive mask, where 0 leaves a score alone and minus infinity removes it. The values
// run by row, then new token, then key position, which is the order the caller's reshape to [B, T,
// Lmax] expects.
std::vector<float> ragged_mask_values(const std::vector<int32_t>& lengths,
                                      const std::vector<int32_t>& offsets, int32_t T,
                                      int32_t Lmax) {
  const float hidden = -std::numeric_limits<float>::infinity();
  std::vector<float> mask(lengths.size() * static_cast<size_t>(T) * static_cast<size_t>(Lmax));
  size_t at = 0;
  for (size_t b = 0; b < lengths.size(); ++b) {
    for (int32_t t = 0; t < T; ++t) {
      for (int32_t j = 0; j < Lmax; ++j) {
        // The first test hides padding, the second hides later tokens. For lengths {4, 3}, offsets
        // {2, 1} and T = 2, row 0 opens 3 and then 4 keys, while row 1 opens 2 and then 3, and its
        // fourth position stays hidden throughout.
        mask[at++] = j < lengths[b] && j <= offsets[b] + t ? 0.0f : hidden;
      }
    }
  }
  return mask;
}

namespace {

// One attention call of the stacked queries Q [B, H, T, Dh] over every row's keys and values.
mx::array ragged_sdpa_of(const mx::array& Q, const std::vector<mx::array>& keys,
                         const std::vector<mx::array>& values, const std::vector<int32_t>& offsets,
                         const ModelConfig& config) {
  const int32_t B = Q.shape(0);
  const int32_t T = Q.shape(2);
  std::vector<int32_t> lengths;
  lengths.reserve(keys.size());
  int32_t Lmax = 0;
  for (const mx::array& k : keys) {
    // Lengths are read from the caches after the append, so each already includes the row's T new
    // tokens.
    lengths.push_back(k.shape(2));
    Lmax = std::max(Lmax, lengths.back());
  }
  const int32_t KVH = keys.front().shape(1);
  const int32_t Dh = keys.front().shape(3);
  std::vector<mx::array> pk, pv;
  pk.reserve(keys.size());
  pv.reserve(values.size());
  pad_kv_rows(keys, values, lengths, Lmax, KVH, Dh, pk, pv);
  const mx::array K = mx::concatenate(pk, 0);
  const mx::array V = mx::concatenate(pv, 0);
  const std::vector<float> host = ragged_mask_values(lengths, offsets, T, Lmax);
  // The axis of size 1 spreads one mask over all heads. The cast to the queries' type is needed
  // because the attention call takes an array mask only if its type fits that of the result.
  const mx::array mask = mx::astype(
      mx::reshape(mx::array(host, {B, T, Lmax}, mx::float32), {B, 1, T, Lmax}), Q.dtype());
  const float scale = 1.0f / std::sqrt(static_cast<float>(config.head_dim));
  return mx::fast::scaled_dot_product_attention(Q, K, V, scale, "array", mask);
}

// A run of B rows of one length T (their products `in`, row by row) whose caches are their own
// (no arena): the norms, rotations, the attention and the gate each in one call for every row;
// only the caches grow row by row. Each element is computed as in the single-sequence sublayer.
// Returns the gated rows [B * T, H * Dh] for the output projection.
mx::array full_attn_run(const FullAttnInputs& in, int32_t B, int32_t T,
                        const std::vector<LayerCache*>& caches, const std::vector<int32_t>& offsets,
                        const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config) {
  // One offset per row, so sequences with different histories are rotated in the same call, each
  // from its own position.
  const FullAttnHeads h =
      full_attn_heads(in, B, T, mx::array(offsets.data(), {B}, mx::int32), weights, prefix, config);
  const int32_t KVH = h.keys.shape(1);
  const int32_t Dh = h.keys.shape(3);
  std::vector<mx::array> keys, values;
  keys.reserve(caches.size());
  values.reserve(caches.size());
  for (int32_t b = 0; b < B; ++b) {
    LayerCache& cache = *caches[static_cast<size_t>(b)];
    // The slice keeps a leading axis of 1, the layout that caches of a single sequence have, so a
    // row can later go on alone or in another batch.
    append_kv(cache, mx::slice(h.keys, {b, 0, 0, 0}, {b + 1, KVH, T, Dh}),
              mx::slice(h.values, {b, 0, 0, 0}, {b + 1, KVH, T, Dh}));
    // Pushed after the append, so attention sees the earlier tokens and the new ones.
    keys.push_back(*cache.keys);
    values.push_back(*cache.values);
  }
  const mx::array attention = ragged_sdpa_of(h.query, keys, values, offsets, config);
  const int32_t width = config.num_attention_heads * config.head_dim;
  // Puts tokens before heads and joins the first two axes, so line b * T + t is token t of row b,
  // just as in the gate it is multiplied with.
  const mx::array r = mx::reshape(mx::transpose(attention, {0, 2, 1, 3}), {B * T, width});
  return mx::multiply(r, mx::sigmoid(h.gate));
}

// B > 1 rows of one length stacked in x [B * T, hidden], without an arena: one product per
// projection and the rest as full_attn_run; [B, T, hidden].
mx::array full_attn_rows(const mx::array& x, int32_t B,
                         std::vector<std::vector<LayerCache>>& row_caches,
                         const std::vector<int32_t>& offsets, int32_t layer,
                         const WeightMap& weights, const std::string& prefix,
                         const ModelConfig& config) {
  // The stacked lines must be a whole multiple of B; six lines for two rows give T = 3.
  const int32_t T = x.shape(0) / B;
  const mx::array gated = full_attn_run(full_attn_inproj(x, weights, prefix, config), B, T,
                                        layer_records(row_caches, 0, static_cast<size_t>(B), layer),
                                        offsets, weights, prefix, config);
  return mx::reshape(qlinear(gated, weights, prefix + ".self_attn.o_proj", config),
                     {B, T, config.hidden_size});
}

}  // namespace

mx::array batched_ragged_sdpa(const std::vector<mx::array>& queries,
                              const std::vector<mx::array>& keys,
                              const std::vector<mx::array>& values,
                              const std::vector<int32_t>& offsets, const ModelConfig& config) {
  // The queries are joined along the batch axis, so every row must bring the same number of new
  // tokens. Only the cached lengths may differ.
  return ragged_sdpa_of(mx::concatenate(queries, 0), keys, values, offsets, config);
}

// Brings each row back to [T, H * Dh], gates it with its own gate, then stacks all of them for a
// single projection. The order of the rows is kept, so the last reshape hands row i its own
// output.
mx::array gate_oproj_full_batch(const mx::array& attention, const std::vector<mx::array>& gates,
                                const WeightMap& weights, const std::string& prefix,
                                const ModelConfig& config, int32_t B, int32_t T, int32_t H,
                                int32_t Dh, int32_t hidden) {
  std::vector<mx::array> rows;
  rows.reserve(static_cast<size_t>(B));
  for (int32_t i = 0; i < B; ++i) {
    mx::array r = mx::slice(attention, {i, 0, 0, 0}, {i + 1, H, T, Dh});
    r = mx::reshape(mx::transpose(r, {0, 2, 1, 3}), {T, H * Dh});
    rows.push_back(mx::multiply(r, mx::sigmoid(gates[static_cast<size_t>(i)])));
  }
  // One output projection for every row: each keeps the bits it gets alone.
  return mx::reshape(
      qlinear(mx::concatenate(rows, 0), weights, prefix + ".self_attn.o_proj", config),
      {B, T, hidden});
}

mx::array full_attn_batch(const std::vector<mx::array>& xs,
                          std::vector<std::vector<LayerCache>>& row_caches,
                          const std::vector<int32_t>& offsets, int32_t layer,
                          const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config, const KVPagingCtx* paging) {
  const int32_t B = static_cast<int32_t>(xs.size());
  const int32_t T = xs.front().shape(0);
  bool one_length = B > 1;
  for (const mx::array& x : xs) one_length = one_length && x.shape(0) == T;
  // Arena layers must take the row-by-row path, because storing and loading happen per row between
  // the append and the attention.
  if (one_length && !layer_paged(paging, layer)) {
    return full_attn_rows(mx::concatenate(xs, 0), B, row_caches, offsets, layer, weights, prefix,
                          config);
  }
  std::vector<mx::array> queries, keys, values, gates;
  // From here on the rows still need a common T, as their queries are stacked; unequal lengths
  // belong in full_attn_mixed.
  collect_full_batch_rows(xs, row_caches, offsets, layer, weights, prefix, config, paging, queries,
                          keys, values, gates);
  const mx::array attention = batched_ragged_sdpa(queries, keys, values, offsets, config);
  return gate_oproj_full_batch(attention, gates, weights, prefix, config, B, T,
                               config.num_attention_heads, config.head_dim, config.hidden_size);
}

// The same sublayer for input that is already one stacked array, with B rows of equal length. In
// the common case x goes on as it is, which saves slicing it and joining it again.
mx::array full_attn_stacked(const mx::array& x, int32_t B,
                            std::vector<std::vector<LayerCache>>& row_caches,
                            const std::vector<int32_t>& offsets, int32_t layer,
                            const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config, const KVPagingCtx* paging) {
  if (B > 1 && !layer_paged(paging, layer)) {
    return full_attn_rows(x, B, row_caches, offsets, layer, weights, prefix, config);
  }
  const int32_t T = x.shape(0) / B;
  std::vector<mx::array> xs;
  xs.reserve(static_cast<size_t>(B));
  for (int32_t b = 0; b < B; ++b) {
    // Cuts the stack back into rows for the path that handles them singly; a lone row is passed on
    // whole.
    xs.push_back(B == 1 ? x : mx::slice(x, {b * T, 0}, {(b + 1) * T, x.shape(1)}));
  }
  return full_attn_batch(xs, row_caches, offsets, layer, weights, prefix, config, paging);
}

// Takes rows of any lengths and returns one flat stack [sum of T, hidden] in input order, not [B,
// T, hidden], so the caller has to cut it by the lengths. It has no arena parameter: the caches it
// grows are the rows' own.
mx::array full_attn_mixed(const std::vector<mx::array>& xs,
                          std::vector<std::vector<LayerCache>>& row_caches,
                          const std::vector<int32_t>& offsets, int32_t layer,
                          const WeightMap& weights, const std::string& prefix,
                          const ModelConfig& config) {
  const FullAttnInputs all = full_attn_inproj(mx::concatenate(xs, 0), weights, prefix, config);
  std::vector<mx::array> gated;
  gated.reserve(xs.size());
  int32_t at = 0;
  for (size_t b = 0; b < xs.size();) {
    const int32_t T = xs[b].shape(0);
    size_t e = b + 1;
    while (e < xs.size() && xs[e].shape(0) == T) ++e;
    // Lines in this run, its number of rows times T, as the products are stacked by token and not
    // by row.
    const int32_t n = static_cast<int32_t>(e - b) * T;
    auto part = [at, n](const mx::array& a) { return mx::slice(a, {at, 0}, {at + n, a.shape(1)}); };
    // The run counts its rows from 0, so it needs its own part of the offsets, matching the cache
    // records picked for b to e.
    const std::vector<int32_t> run_offsets(offsets.begin() + static_cast<std::ptrdiff_t>(b),
                                           offsets.begin() + static_cast<std::ptrdiff_t>(e));
    gated.push_back(full_attn_run(
        FullAttnInputs{part(all.qg), part(all.keys), part(all.values)}, static_cast<int32_t>(e - b),
        T, layer_records(row_caches, b, e, layer), run_offsets, weights, prefix, config));
    // Both positions must move together: at counts stacked lines and b counts rows.
    at += n;
    b = e;
  }
  // One output projection serves all runs. With a single run its result is used directly, without
  // a needless concatenation.
  return qlinear(gated.size() == 1 ? gated.front() : mx::concatenate(gated, 0), weights,
                 prefix + ".self_attn.o_proj", config);
}

}  // namespace quon::qwen35
