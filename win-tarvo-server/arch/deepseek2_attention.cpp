// Multi-head latent attention of DeepSeek-V2 (absorbed and unabsorbed paths) and its YaRN
// rotary embedding.
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

#include "win-tarvo-server/arch/deepseek2.h"
#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/quant_shape.h"

namespace quon::deepseek2 {

namespace {

std::string attn_prefix(int32_t layer) { return arch_detail::layer_prefix(layer) + "self_attn."; }

// a [H, L, K] times b [K, T] (one matrix for every head) as one product of H·L rows, which
// reads b once instead of once per head.
mx::array per_head_times(const mx::array& a, const mx::array& b) {
  // Row l of head h becomes row h·L + l of the flat product; with H = 2 and L = 3 that is a 6-row
  // matrix, folded back to [2, 3, T].
  const int32_t H = a.shape(0), L = a.shape(1), K = a.shape(2);
  return mx::reshape(mx::matmul(mx::reshape(a, {H * L, K}), b), {H, L, b.shape(1)});
}

// Scores [H, L, T] of both paths from here on: scale, mask, softmax.
mx::array attention_weights(const mx::array& s_nope, const mx::array& q_pe, const mx::array& k_pe,
                            int32_t L, int32_t T, const ModelConfig& config) {
  // The positional keys [T, P] have no head axis: every head scores its own queries against the
  // same keys.
  const mx::array s_pe =
      per_head_times(mx::contiguous(mx::transpose(q_pe, {1, 0, 2})), mx::transpose(k_pe, {1, 0}));
  // Content and positional scores are summed before the one scale, as if each head had taken a
  // single dot product over N + P values. The float32 scale also promotes half-precision scores
  // before the softmax.
  mx::array s = mx::multiply(mx::add(s_nope, s_pe), mx::array(attn_scale(config), mx::float32));
  s = causal_mask(s, L, T);
  return mx::softmax(s, -1, false);
}

// Heads [H, L, V] are moved behind the token axis first; reshaping without the transpose would mix
// values of different tokens in one row.
mx::array merge_heads(const mx::array& o, int32_t L) {
  const int32_t H = o.shape(0);
  const int32_t V = o.shape(2);
  return mx::reshape(mx::transpose(o, {1, 0, 2}), {L, H * V});
}

// The YaRN table with what it was built for; rebuilt when a model of another rotary width or
// other scaling values is served, so a reload never rotates with the previous model's table.
struct YarnTable {
  // False until the first build, so the zero-filled default never passes for a table that fits.
  bool built = false;
  int32_t dims = 0;
  float base = 0, s = 0, C = 0, beta_fast = 0, beta_slow = 0, m = 0, m_all = 0;
  // Filled whenever built is true; apply_rope dereferences it only after fits has succeeded or a
  // rebuild has finished.
  std::optional<mx::array> freqs;
  float ratio = 1.0f;

  // mscale and mscale_all_dim do not affect freqs but they determine ratio, so a change in either
  // must rebuild too.
  bool fits(int32_t d, float b, const MlaConfig& mla) const {
    // A NaN setting never compares equal, so its table is rebuilt on every call.
    return built && dims == d && base == b && s == mla.rope_scaling_factor &&
           C == mla.original_max_position_embeddings && beta_fast == mla.beta_fast &&
           beta_slow == mla.beta_slow && m == mla.mscale && m_all == mla.mscale_all_dim;
  }
};

// The dense "kv_b_proj" matrices of the loaded model, one per layer, built on the first absorbed
// step of each layer instead of on every step. An entry holds the packed tensors it was built
// from, so their identities cannot be reused by other tensors while it lives; a model load
// clears the table.
struct DenseKvB {
  mx::array w, scales;
  std::optional<mx::array> biases;
  mx::array dense;
};
// Guards the table below in both dense_kv_b and clear_kv_b_cache. It is not recursive, so nothing
// called while it is held may enter either of them.
std::mutex g_kv_b_mu;
std::map<std::uintptr_t, DenseKvB>& kv_b_table() {
  static std::map<std::uintptr_t, DenseKvB> table;
  return table;
}

// An unpacked matrix is returned straight from the weights and never enters the table. For a
// packed one the key is the identity of the weight tensor, not the layer number.
mx::array dense_kv_b(const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config) {
  const std::string stem = prefix + "kv_b_proj";
  const mx::array* scales = arch_detail::find(weights, stem + ".scales");
  if (scales == nullptr) return kv_b_matrix(weights, prefix, config);
  const mx::array& w = W(weights, stem + ".weight");
  const mx::array* biases = arch_detail::find(weights, stem + ".biases");
  std::lock_guard<std::mutex> lock(g_kv_b_mu);
  auto it = kv_b_table().find(w.id());
  // A hit needs the same scales and the same biases, or none on both sides, besides the same
  // weight. On any difference the entry is rebuilt and insert_or_assign overwrites the old one.
  if (it != kv_b_table().end() && it->second.scales.id() == scales->id() &&
      (it->second.biases ? biases != nullptr && it->second.biases->id() == biases->id()
                         : biases == nullptr)) {
    return it->second.dense;
  }
  DenseKvB entry{w, *scales, std::nullopt, kv_b_matrix(weights, prefix, config)};
  if (biases != nullptr) entry.biases = *biases;
  // Taken before the entry is moved into the table, after which entry.dense must not be read. The
  // copy shares its data with the stored array, so later steps reuse the dequantised result.
  mx::array dense = entry.dense;
  kv_b_table().insert_or_assign(w.id(), std::move(entry));
  return dense;
}

}  // namespace

void clear_kv_b_cache() {
  std::lock_guard<std::mutex> lock(g_kv_b_mu);
  kv_b_table().clear();
}

// --- latent attention ---------------------------------------------------------------------------

bool absorbed_path(const char* absorb_env, int32_t L) {
  // Without a setting the choice follows the token count: 4 new tokens take the absorbed path, 5
  // the unabsorbed one.
  if (absorb_env == nullptr) return L <= 4;
  // Only the first character counts, so "1" and "10" both force the absorbed path, while "0" or
  // "true" forces the other for any L.
  return absorb_env[0] == '1';
}

// The queries and write_latent both rotate from cache_len, which neither changes, so a token's
// query and key get the same position. write_latent must run before either attend function,
// because these take T from the cache and the new tokens have to attend to themselves as well. The
// environment variable is read on every call, and both paths return [L, H·V] for o_proj.
mx::array attention(const mx::array& x, const WeightMap& weights, int32_t layer,
                    const ModelConfig& config) {
  const MlaConfig& mla = detail::need_mla(config);
  const std::string prefix = attn_prefix(layer);
  const int32_t L = x.shape(0);
  const mx::array q = mla_project_q(x, weights, prefix, config, L, config.num_attention_heads,
                                    mla.qk_nope_head_dim, mla.qk_rope_head_dim);
  write_latent(x, weights, layer, config);
  const mx::array o = absorbed_path(std::getenv("QETA_MLA_ABSORB"), L)
                          ? attend_absorbed(q, layer, weights, config)
                          : attend_unabsorbed(q, layer, weights, config);
  return linear(o, weights, prefix + "o_proj", config);
}

mx::array mla_project_q(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config, int32_t L, int32_t H, int32_t N, int32_t P) {
  const MlaConfig& mla = detail::need_mla(config);
  mx::array q = x;
  // A rank below 1 means a single full query projection; otherwise the query goes down to the low
  // rank, through a norm, and up again.
  if (mla.q_lora_rank < 1) {
    q = linear(x, weights, prefix + "q_proj", config);
  } else {
    const mx::array& norm = W(weights, prefix + "q_a_layernorm.weight");
    const mx::array a = rms_norm(linear(x, weights, prefix + "q_a_proj", config), norm, config);
    q = linear(a, weights, prefix + "q_b_proj", config);
  }
  q = mx::reshape(q, {L, H, N + P});
  const mx::array q_nope = mx::slice(q, {0, 0, 0}, {L, H, N});
  // mx::fast::rope takes positions from the second-to-last axis, so the part is turned to [H, L,
  // P] for the rotation and back to [L, H, P] afterwards. In the [L, H, P] layout the heads would
  // be rotated as if they were positions.
  mx::array q_pe = mx::transpose(mx::slice(q, {0, 0, N}, {L, H, N + P}), {1, 0, 2});
  q_pe = mx::transpose(apply_rope(q_pe, cache_len, config), {1, 0, 2});
  return mx::concatenate({q_nope, q_pe}, -1);
}

// Needs the whole matrix, unlike linear, because the absorbed path cuts it into key and value
// parts. Without ".scales" the stored weight is returned as it is.
mx::array kv_b_matrix(const WeightMap& weights, const std::string& prefix,
                      const ModelConfig& config) {
  const std::string stem = prefix + "kv_b_proj";
  if (arch_detail::find(weights, stem + ".scales") == nullptr) return W(weights, stem + ".weight");
  const mx::array& w = W(weights, stem + ".weight");
  const mx::array& scales = W(weights, stem + ".scales");
  std::optional<mx::array> biases;
  if (const mx::array* b = arch_detail::find(weights, stem + ".biases")) biases = *b;
  if (w.ndim() == 0 || scales.ndim() == 0) {
    throw std::runtime_error("deepseek2: " + stem + " needs a feature axis");
  }
  // The latent width is the known input width; without it (a configuration the model load
  // refuses) the configured bit width would be the divisor, so it is required here too.
  const int64_t K = detail::need_mla(config).kv_lora_rank;
  // Group size and bit width follow from the three widths: K = 512 with 64 packed 32-bit words and
  // 8 scales per row means groups of 64 at 4 bits. Widths that do not fit are reported with the
  // tensor's name.
  QuantShape qs;
  try {
    qs = infer_quant_shape(K, w.shape(-1), scales.shape(-1));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("deepseek2: " + stem + ": " + e.what());
  }
  return mx::dequantize(w, scales, biases, qs.group_size, qs.bits, config.quant_mode);
}

// Attends without expanding the cached latents into keys and values. Since q · (C · w_ukᵀ)ᵀ equals
// (q · w_uk) · Cᵀ, the L queries are moved into the latent space and scored against C directly.
// The weighted sums are taken there too, and only their L rows per head go through w_uv. The
// per-head matrices therefore touch L rows, not T, which pays off when few tokens are new.
mx::array attend_absorbed(const mx::array& q, int32_t layer, const WeightMap& weights,
                          const ModelConfig& config) {
  const MlaConfig& mla = detail::need_mla(config);
  const int32_t H = config.num_attention_heads;
  const int32_t N = mla.qk_nope_head_dim, P = mla.qk_rope_head_dim, V = mla.v_head_dim;
  const int32_t R = mla.kv_lora_rank;
  const mx::array& C = detail::cache_slot(latent_cache, layer);
  const mx::array& k_pe = detail::cache_slot(rope_cache, layer);
  const int32_t T = C.shape(0);
  const int32_t L = q.shape(0);
  // The rows of each head hold N key rows followed by V value rows, which the next two slices
  // separate.
  const mx::array M = mx::reshape(dense_kv_b(weights, attn_prefix(layer), config), {H, N + V, R});
  const mx::array w_uk = mx::slice(M, {0, 0, 0}, {H, N, R});
  const mx::array w_uv = mx::slice(M, {0, N, 0}, {H, N + V, R});
  const mx::array q_nope = mx::slice(q, {0, 0, 0}, {L, H, N});
  const mx::array q_pe = mx::slice(q, {0, 0, N}, {L, H, N + P});
  const mx::array q_lat = mx::matmul(mx::transpose(q_nope, {1, 0, 2}), w_uk);
  const mx::array s_nope = per_head_times(q_lat, mx::transpose(C, {1, 0}));
  const mx::array p = attention_weights(s_nope, q_pe, k_pe, L, T, config);
  const mx::array c = per_head_times(p, C);
  return merge_heads(mx::matmul(c, mx::transpose(w_uv, {0, 2, 1})), L);
}

// Expands all T cached latents to keys and values on every call, then attends in the usual way.
// The result equals the absorbed one up to rounding, with work that grows with T even for a single
// new token.
mx::array attend_unabsorbed(const mx::array& q, int32_t layer, const WeightMap& weights,
                            const ModelConfig& config) {
  const MlaConfig& mla = detail::need_mla(config);
  const int32_t H = config.num_attention_heads;
  const int32_t N = mla.qk_nope_head_dim, P = mla.qk_rope_head_dim, V = mla.v_head_dim;
  const mx::array& C = detail::cache_slot(latent_cache, layer);
  const mx::array& k_pe = detail::cache_slot(rope_cache, layer);
  const int32_t T = C.shape(0);
  const int32_t L = q.shape(0);
  const mx::array kv =
      mx::reshape(linear(C, weights, attn_prefix(layer) + "kv_b_proj", config), {T, H, N + V});
  const mx::array k_nope = mx::slice(kv, {0, 0, 0}, {T, H, N});
  const mx::array vals = mx::slice(kv, {0, 0, N}, {T, H, N + V});
  const mx::array q_nope = mx::slice(q, {0, 0, 0}, {L, H, N});
  const mx::array q_pe = mx::slice(q, {0, 0, N}, {L, H, N + P});
  // Queries become [H, L, N] and keys [H, N, T], so each head gets its own L by T score matrix.
  const mx::array s_nope =
      mx::matmul(mx::transpose(q_nope, {1, 0, 2}), mx::transpose(k_nope, {1, 2, 0}));
  const mx::array p = attention_weights(s_nope, q_pe, k_pe, L, T, config);
  return merge_heads(mx::matmul(p, mx::transpose(vals, {1, 0, 2})), L);
}

mx::array causal_mask(const mx::array& s, int32_t L, int32_t T) {
  // A single new token is the last in the cache and may see every entry, so no mask is needed.
  if (L < 2) return s;
  const mx::array rows = mx::reshape(mx::arange(L, mx::int32), {L, 1});
  const mx::array cols = mx::reshape(mx::arange(T, mx::int32), {1, T});
  // Row i stands at cache position T - L + i and may see columns up to there. With T = 5 and L =
  // 2, row 0 sees columns 0 to 3 and row 1 sees 0 to 4. Each row keeps at least its own column, so
  // the softmax never runs over a fully masked row.
  const mx::array allowed = mx::less_equal(cols, mx::add(rows, mx::array(T - L, mx::int32)));
  // Built in the dtype of s so that mx::where does not promote the scores.
  const mx::array fill = mx::full({L, T}, mx::astype(mx::array(-1e9f), s.dtype()));
  return mx::where(allowed, s, fill);
}

// --- rotary embedding ---------------------------------------------------------------------------

YarnRange yarn_range(int32_t dims, float base, float C, float beta_fast, float beta_slow) {
  const float d = static_cast<float>(dims);
  const float pi = 3.1415927f;
  const float two_ln_base = std::log(base) + std::log(base);
  // The pair index at which a rotation completes beta turns over C positions. With dims 64, base
  // 10000, C 4096 and betas 32 and 1, the values 10.47 and 22.51 are widened to the range 10 to
  // 23.
  const float lo = std::floor(d * std::log(C / ((beta_fast + beta_fast) * pi)) / two_ln_base);
  const float hi = std::ceil(d * std::log(C / ((beta_slow + beta_slow) * pi)) / two_ln_base);
  YarnRange r{static_cast<int32_t>(lo), static_cast<int32_t>(hi)};
  if (r.low < 0) r.low = 0;
  if (r.high > dims - 1) r.high = dims - 1;
  return r;
}

// The entries are wavelengths, which mx::fast::rope inverts, so a larger one rotates more slowly.
// Pairs up to low keep f_extra, pairs from high on get s times that, and those between are
// blended: with the range 10 to 23, pair 16 has a ramp of 6/13.
mx::array yarn_freqs(int32_t dims, float base, float s, float C, float beta_fast, float beta_slow) {
  const float d = static_cast<float>(dims);
  const mx::array e =
      mx::multiply(mx::arange(0, dims, 2, mx::float32), mx::array(1.0f / d, mx::float32));
  const mx::array f_extra = mx::power(mx::array(base, mx::float32), e);
  const mx::array f_inter = mx::multiply(mx::array(s, mx::float32), f_extra);
  const YarnRange r = yarn_range(dims, base, C, beta_fast, beta_slow);
  float span = static_cast<float>(r.high) - static_cast<float>(r.low);
  // A range of one pair would divide by zero; the small span turns the ramp into a step.
  if (r.low == r.high) span = (static_cast<float>(r.high) + 0.001f) - static_cast<float>(r.low);
  const mx::array ramp =
      mx::clip(mx::divide(mx::subtract(mx::arange(dims / 2, mx::float32),
                                       mx::array(static_cast<float>(r.low), mx::float32)),
                          mx::array(span, mx::float32)),
               mx::array(0.0f, mx::float32), mx::array(1.0f, mx::float32));
  const mx::array one(1.0f, mx::float32);
  const mx::array mask = mx::subtract(one, ramp);
  const mx::array keep = mx::subtract(one, mask);
  // A blend of the reciprocals: mask 1 leaves f_extra and mask 0 leaves f_inter.
  return mx::divide(mx::multiply(f_inter, f_extra),
                    mx::add(mx::multiply(f_inter, mask), mx::multiply(f_extra, keep)));
}

float yarn_mscale(float s, float m) {
  // Without stretching there is no magnitude correction, whatever m is.
  if (s <= 1.0f) return 1.0f;
  const float m01 = m * 0.1f;
  // For s = 40 and m = 1 this is 1 + 0.1 · ln 40, about 1.369.
  return std::fma(m01, std::log(s), 1.0f);
}

// Equal mscale and mscale_all_dim give exactly 1, and apply_rope then skips the multiplication.
float yarn_ratio(const MlaConfig& mla) {
  return yarn_mscale(mla.rope_scaling_factor, mla.mscale) /
         yarn_mscale(mla.rope_scaling_factor, mla.mscale_all_dim);
}

float attn_scale(const ModelConfig& config) {
  const int32_t widths =
      config.mla ? config.mla->qk_nope_head_dim + config.mla->qk_rope_head_dim : 0;
  const float scale = 1.0f / std::sqrt(static_cast<float>(widths));
  const float m_all = config.mla ? config.mla->mscale_all_dim : 0.0f;
  if (m_all == 0.0f) return scale;
  const float f = yarn_mscale(config.mla->rope_scaling_factor, m_all);
  // The factor is squared because it stands for a magnitude on both the query and the key. Widths
  // 128 + 64, s = 40 and m_all = 0.707 give 0.0722 · 1.59, about 0.115.
  return scale * (f * f);
}

mx::array apply_rope(const mx::array& x, int32_t offset, const ModelConfig& config) {
  const int32_t dims = x.shape(-1);
  const bool two_d = x.ndim() == 2;
  // Cached keys arrive as [L, P] and get a leading axis of 1; queries arrive as [H, L, P] and pass
  // unchanged.
  mx::array in = two_d ? mx::reshape(x, {1, x.shape(0), dims}) : x;
  mx::array out = in;
  if (config.mla && config.mla->rope_scaling_factor > 1.0f) {
    static std::mutex mu;
    static YarnTable table;
    const MlaConfig& mla = *config.mla;
    mx::array freqs = mx::array(0.0f);
    float ratio = 1.0f;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!table.fits(dims, config.rope_theta, mla)) {
        mx::array f =
            yarn_freqs(dims, config.rope_theta, mla.rope_scaling_factor,
                       mla.original_max_position_embeddings, mla.beta_fast, mla.beta_slow);
        // Evaluated before it is stored, so later calls share finished values and not a pending
        // graph.
        f.eval();
        table = YarnTable{true,
                          dims,
                          config.rope_theta,
                          mla.rope_scaling_factor,
                          mla.original_max_position_embeddings,
                          mla.beta_fast,
                          mla.beta_slow,
                          mla.mscale,
                          mla.mscale_all_dim,
                          f,
                          yarn_ratio(mla)};
      }
      // Copied while the lock is held, so a rebuild by another thread cannot pair these
      // frequencies with another table's ratio.
      freqs = *table.freqs;
      ratio = table.ratio;
    }
    if (ratio != 1.0f) in = mx::multiply(in, mx::array(ratio, in.dtype()));
    // The base is left out because the table replaces it; mx::fast::rope takes one or the other.
    out = mx::fast::rope(in, dims, true, std::nullopt, 1.0f, offset, freqs);
  } else {
    out = mx::fast::rope(in, dims, true, config.rope_theta, 1.0f, offset);
  }
  return two_d ? mx::reshape(out, {x.shape(0), dims}) : out;
}

}  // namespace quon::deepseek2
