/*
 * Computes latent attention on the CPU: each token is squeezed into one latent and one rotary key
 * shared by all heads, cached per layer, and expanded per head at scoring time. Projection has to
 * run first, because it appends the new tokens and both attention paths refuse a cache that does
 * not end exactly at the last of them. The two paths share one driver for the token and head loops
 * and differ only in where the up-projection matrix is applied, so they agree up to rounding. The
 * cache can also be written to a byte blob and rebuilt from one.
 */
#include "win-tarvo-server/backend/mla_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace quon {

namespace {

// Enables the instructions for the marked functions alone, so the rest of the file builds for the
// baseline target. The processor must support both sets by the time dot or axpy runs.
#define QUON_AVX2 __attribute__((target("avx2,fma")))

// Sums the eight lanes by folding: the upper half onto the lower gives four, lanes 2 and 3 onto 0
// and 1 give two, and lane 1 onto lane 0 gives the total.
QUON_AVX2 inline float lane_total(__m256 v) {
  const __m128 a = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 b = _mm_add_ps(a, _mm_movehl_ps(a, a));
  return _mm_cvtss_f32(_mm_add_ss(b, _mm_shuffle_ps(b, b, 1)));
}

// Eight lanes at a time with fused multiply-adds, two independent chains; scalar tail.
QUON_AVX2 float dot(const float* a, const float* b, int32_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
  int32_t i = 0;
  // With n = 20 this runs once, the eight-wide loop is skipped because 16 + 8 exceeds 20, and four
  // scalar steps finish. An n of zero or below returns 0.
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
  }
  for (; i + 8 <= n; i += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  float sum = lane_total(_mm256_add_ps(s0, s1));
  for (; i < n; ++i) sum = std::fma(a[i], b[i], sum);
  return sum;
}

// y += alpha * x
QUON_AVX2 void axpy(float* y, float alpha, const float* x, int32_t n) {
  const __m256 a = _mm256_set1_ps(alpha);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(y + i, _mm256_fmadd_ps(a, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  // std::fma rounds once, like the vector instruction, so tail elements get the same arithmetic as
  // the others.
  for (; i < n; ++i) y[i] = std::fma(alpha, x[i], y[i]);
}

// out[r] = W[r, :] . x for a row-major [rows, cols] matrix.
void matvec(float* out, const float* W, const float* x, int32_t rows, int32_t cols) {
  // The row offset is widened first, since rows times cols can exceed 32 bits for large weight
  // matrices.
  for (int32_t r = 0; r < rows; ++r) out[r] = dot(W + static_cast<int64_t>(r) * cols, x, cols);
}

// Divides u in place by its root mean square and multiplies by the learned weights w. With unit
// weights {3, 4} has mean square 12.5 and becomes about {0.849, 1.131}. The eps term keeps an
// all-zero vector from dividing by zero.
void rms_norm(float* u, const float* w, int32_t m, float eps) {
  const float inv = 1.0f / std::sqrt(dot(u, u, m) / static_cast<float>(m) + eps);
  for (int32_t i = 0; i < m; ++i) u[i] = u[i] * w[i] * inv;
}

// Interleaved pairs (x[2i], x[2i+1]) turned by p * theta^(-2i / dims); an odd last entry stays.
void rotate(float* x, int32_t dims, int32_t p, float theta) {
  for (int32_t i = 0; i < dims / 2; ++i) {
    const float freq = std::pow(theta, -2.0f * static_cast<float>(i) / static_cast<float>(dims));
    const float angle = static_cast<float>(p) * freq;
    const float c = std::cos(angle), s = std::sin(angle);
    // Both entries are saved before either is overwritten, because each result needs the two old
    // values.
    const float a = x[2 * i], b = x[2 * i + 1];
    x[2 * i] = a * c - b * s;
    x[2 * i + 1] = a * s + b * c;
  }
}

// Subtract the largest score, exponentiate, scale by the reciprocal of the sum.
void softmax(float* s, int32_t n) {
  // After the shift the largest exponent is 0, so exp cannot overflow and the sum is at least 1
  // for finite scores. n must be at least 1, as the maximum of an empty range is dereferenced
  // here; attend guarantees it with n_vis = pos0 + j + 1.
  const float top = *std::max_element(s, s + n);
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    s[i] = std::exp(s[i] - top);
    sum += s[i];
  }
  const float inv = 1.0f / sum;
  for (int32_t i = 0; i < n; ++i) s[i] *= inv;
}

// The attention paths read positions 0 .. pos0 + n - 1, which must be exactly what the cache holds.
void check_positions(const char* op, const MLAKvCache& cache, int32_t layer, int32_t n,
                     int32_t pos0) {
  const int32_t held = cache.tokens(layer);
  // The sum is formed in 64 bits so that a huge pos0 cannot wrap round to a matching count. The
  // sign needs its own test: pos0 = -1 with 3 tokens would add up to a cache of 2.
  if (pos0 < 0 || static_cast<int64_t>(pos0) + n != held) {
    throw std::runtime_error(std::string(op) + ": pos0 " + std::to_string(pos0) + " with " +
                             std::to_string(n) + " new tokens does not match the layer's " +
                             std::to_string(held) + " cached tokens");
  }
}

// The comparison is exact and case-sensitive, so "OFF" and "00" both count as on.
int8_t absorb_mode_of(const char* v) {
  if (v == nullptr || v[0] == '\0' || std::strcmp(v, "auto") == 0) return -1;
  if (std::strcmp(v, "0") == 0 || std::strcmp(v, "off") == 0) return 0;
  return 1;
}

// Runs the head callback for every new token and head, then mixes the joined head outputs through
// o_proj. The callback gets the head's query, its key rows K and value rows V, the number of
// visible positions, a score buffer, and the Dv slots it must fill.
template <typename Head>
void attend(const MLAConfig& cfg, const MLAWeights& w, const MLAKvCache& cache, int32_t layer,
            const float* q, int32_t n, int32_t pos0, float* out, Head head) {
  const int32_t H = cfg.num_heads, E = cfg.hidden_size, Dv = cfg.v_head_dim;
  const int32_t qw = cfg.qk_nope_head_dim + cfg.qk_rope_head_dim;
  const int32_t L = cfg.kv_lora_rank, Dn = cfg.qk_nope_head_dim;
  std::vector<float> o(static_cast<size_t>(H) * Dv);
  // One buffer sized for the longest prefix serves all tokens; a callback uses just its first
  // n_vis entries.
  std::vector<float> scores(static_cast<size_t>(pos0) + std::max(n, 0));
  for (int32_t j = 0; j < n; ++j) {
    // This is the causal mask: the cache already holds later tokens of the same batch, and token j
    // must stop at its own position. With pos0 = 6 and n = 3, the tokens see 7, 8 and 9 positions.
    const int32_t n_vis = pos0 + j + 1;
    for (int32_t h = 0; h < H; ++h) {
      const float* qh = q + (static_cast<int64_t>(j) * H + h) * qw;
      // Each head owns Dn + Dv consecutive rows of width L, keys first. With Dn = 9, Dv = 7 and L
      // = 20, head 1 starts at float 320 and its value rows at 500.
      const float* K = w.kv_b_proj.data() + static_cast<int64_t>(h) * (Dn + Dv) * L;
      const float* V = K + static_cast<int64_t>(Dn) * L;
      head(qh, K, V, cache, layer, n_vis, scores.data(), o.data() + static_cast<int64_t>(h) * Dv);
    }
    matvec(out + static_cast<int64_t>(j) * E, w.o_proj.data(), o.data(), E, H * Dv);
  }
}

}  // namespace

// --- cache -------------------------------------------------------------------------------------

MLAKvCache::MLAKvCache(const MLAConfig& cfg, int32_t layers) : cfg_(cfg) {
  // tokens() divides by this width, so zero must never get into a cache.
  if (cfg.kv_lora_rank <= 0) {
    throw std::runtime_error("MLAKvCache: kv_lora_rank must be positive, got " +
                             std::to_string(cfg.kv_lora_rank));
  }
  // A negative count converts to a size beyond max_size: the vectors refuse it with length_error.
  const auto count = static_cast<size_t>(static_cast<int64_t>(layers));
  latents_.resize(count);
  rots_.resize(count);
}

// Copies one token to the end of the layer. Growth may move the storage, so pointers obtained
// earlier from latent() or rot() for this layer must not be used after an append. The layer index
// is not checked.
void MLAKvCache::append(int32_t layer, const float* latent, const float* rot) {
  auto& lat = latents_[static_cast<size_t>(layer)];
  auto& r = rots_[static_cast<size_t>(layer)];
  lat.insert(lat.end(), latent, latent + cfg_.kv_lora_rank);
  r.insert(r.end(), rot, rot + std::max(cfg_.qk_rope_head_dim, 0));
}

const float* MLAKvCache::latent(int32_t layer, int32_t t) const {
  return latents_[static_cast<size_t>(layer)].data() + static_cast<int64_t>(t) * cfg_.kv_lora_rank;
}

const float* MLAKvCache::rot(int32_t layer, int32_t t) const {
  return rots_[static_cast<size_t>(layer)].data() + static_cast<int64_t>(t) * cfg_.qk_rope_head_dim;
}

// The count is derived from the latents alone, which stays right because append adds to both
// vectors together.
int32_t MLAKvCache::tokens(int32_t layer) const {
  return static_cast<int32_t>(latents_[static_cast<size_t>(layer)].size() /
                              static_cast<size_t>(cfg_.kv_lora_rank));
}

void MLAKvCache::reset() {
  for (auto& v : latents_) v.clear();
  for (auto& v : rots_) v.clear();
}

uint64_t MLAKvCache::bytes_compressed() const {
  uint64_t total = 0;
  for (size_t l = 0; l < latents_.size(); ++l) total += (latents_[l].size() + rots_[l].size()) * 4;
  return total;
}

// Plain caching would store a key of Dn + Dr and a value of Dv floats per head. For widths 9, 6
// and 7, three heads and three tokens that is 22 * 3 * 3 * 4 = 792 bytes.
uint64_t MLAKvCache::bytes_full_equivalent() const {
  uint64_t tokens_all = 0;
  for (int32_t l = 0; l < layers(); ++l) tokens_all += static_cast<uint64_t>(tokens(l));
  const int64_t per =
      static_cast<int64_t>(cfg_.qk_nope_head_dim + cfg_.qk_rope_head_dim + cfg_.v_head_dim) *
      cfg_.num_heads;
  return static_cast<uint64_t>(per) * tokens_all * 4;
}

namespace {

constexpr char kMagic[8] = {'Q', 'E', 'T', 'A', 'L', 'A', '1', '\0'};

// Writes n bytes at `at` and returns the offset after them.
size_t put(std::vector<uint8_t>& out, size_t at, const void* p, size_t n) {
  // An empty layer may hand over a null data pointer, which memcpy must not receive even for zero
  // bytes.
  if (n != 0) std::memcpy(out.data() + at, p, n);
  return at + n;
}

// Copying the bytes avoids an unaligned or wrongly typed read. The caller must have checked that
// four bytes exist at the offset.
int32_t get_i32(const std::vector<uint8_t>& in, size_t at) {
  int32_t v;
  std::memcpy(&v, in.data() + at, 4);
  return v;
}

}  // namespace

std::vector<uint8_t> MLAKvCache::pack() const {
  // The fixed part is 8 signature bytes plus three 4-byte integers. The size must be exact, since
  // put writes into the buffer without growing it.
  size_t total = 20 + 4 * latents_.size();
  for (size_t l = 0; l < latents_.size(); ++l) total += (latents_[l].size() + rots_[l].size()) * 4;
  std::vector<uint8_t> out(total);
  const int32_t header[3] = {layers(), cfg_.kv_lora_rank, cfg_.qk_rope_head_dim};
  size_t at = put(out, 0, kMagic, 8);
  at = put(out, at, header, sizeof header);
  for (int32_t l = 0; l < layers(); ++l) {
    const int32_t t = tokens(l);
    at = put(out, at, &t, 4);
  }
  for (size_t l = 0; l < latents_.size(); ++l) {
    at = put(out, at, latents_[l].data(), latents_[l].size() * 4);
    at = put(out, at, rots_[l].data(), rots_[l].size() * 4);
  }
  return out;
}

// Rebuilds a cache by checking each section's length before reading it and replaying the tokens
// through append. Just the two widths are restored in the configuration; the other fields keep
// their defaults, so bytes_full_equivalent() gives 0 on the result.
MLAKvCache MLAKvCache::unpack(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0)
    throw std::runtime_error("mla blob: bad magic");
  if (bytes.size() < 20) throw std::runtime_error("mla blob truncated");
  const int32_t n = get_i32(bytes, 8), L = get_i32(bytes, 12), Dr = get_i32(bytes, 16);
  if (n <= 0 || L <= 0 || Dr <= 0) throw std::runtime_error("mla blob: bad dims");
  // This precedes the allocation of the counts, so their number is bounded by the bytes present.
  // The product is widened to avoid 32-bit overflow.
  if (bytes.size() < 20 + 4 * static_cast<uint64_t>(n))
    throw std::runtime_error("mla blob truncated");
  std::vector<int32_t> counts(static_cast<size_t>(n));
  for (int32_t l = 0; l < n; ++l) {
    counts[static_cast<size_t>(l)] = get_i32(bytes, 20 + 4 * static_cast<size_t>(l));
    if (counts[static_cast<size_t>(l)] < 0) throw std::runtime_error("mla blob: bad dims");
  }
  MLAConfig cfg;
  cfg.kv_lora_rank = L;
  cfg.qk_rope_head_dim = Dr;
  MLAKvCache cache(cfg, n);
  size_t at = 20 + 4 * static_cast<size_t>(n);
  const uint64_t row_bytes = (static_cast<uint64_t>(L) + static_cast<uint64_t>(Dr)) * 4;
  std::vector<float> lat(static_cast<size_t>(L)), rot(static_cast<size_t>(Dr));
  for (int32_t l = 0; l < n; ++l) {
    // The offset never passes the end of the blob, because each layer is checked before it
    // advances; the subtraction in the next test therefore cannot wrap.
    const uint64_t t = static_cast<uint64_t>(counts[static_cast<size_t>(l)]);
    // t * row_bytes stays below 2^31 * 2^34, well inside 64 bits.
    if (bytes.size() - at < t * row_bytes) throw std::runtime_error("mla blob truncated");
    // All latents of a layer come before its rotary keys. For three tokens of widths 20 and 6
    // starting at byte 28, the rotary keys start at 28 + 240 = 268 and the layer ends at 340.
    const size_t rot_at = at + t * static_cast<uint64_t>(L) * 4;
    for (uint64_t i = 0; i < t; ++i) {
      std::memcpy(lat.data(), bytes.data() + at + i * static_cast<uint64_t>(L) * 4, lat.size() * 4);
      std::memcpy(rot.data(), bytes.data() + rot_at + i * static_cast<uint64_t>(Dr) * 4,
                  rot.size() * 4);
      cache.append(l, lat.data(), rot.data());
    }
    at += t * row_bytes;
  }
  return cache;
}

// --- path choice -------------------------------------------------------------------------------

int8_t mla_absorb_mode() {
  // The static is initialised once, so changing the variable later in the process has no effect.
  static const int8_t mode = absorb_mode_of(std::getenv("QETA_MLA_ABSORB"));
  return mode;
}

bool mla_absorb_decide(int32_t n, const MLAConfig& cfg) {
  // The width limit is tested before the mode, so it holds even when the switch is on.
  if (cfg.kv_lora_rank > 512) return false;
  const int8_t mode = mla_absorb_mode();
  if (mode < 0) return n <= 4;
  return mode == 1;
}

// --- projection and attention ------------------------------------------------------------------

void mla_project(const MLAConfig& cfg, const MLAWeights& w, MLAKvCache& cache, int32_t layer,
                 const float* x, int32_t n, int32_t pos0, float* q) {
  // Checked before anything is written, so a refused call leaves the cache as it was.
  const int32_t held = cache.tokens(layer);
  if (pos0 != held) {
    throw std::runtime_error("mla_project: pos0 " + std::to_string(pos0) +
                             " does not match the layer's " + std::to_string(held) +
                             " cached tokens");
  }
  const int32_t E = cfg.hidden_size, H = cfg.num_heads, Q = cfg.q_lora_rank;
  const int32_t L = cfg.kv_lora_rank, Dn = cfg.qk_nope_head_dim, Dr = cfg.qk_rope_head_dim;
  const int32_t qw = Dn + Dr;
  std::vector<float> cq(static_cast<size_t>(std::max(Q, 0)));
  std::vector<float> kv(static_cast<size_t>(L) + std::max(Dr, 0));
  for (int32_t j = 0; j < n; ++j) {
    const int32_t p = pos0 + j;
    const float* xj = x + static_cast<int64_t>(j) * E;
    matvec(cq.data(), w.q_a_proj.data(), xj, Q, E);
    // The normalisation sits between the two query projections, on the compressed query of width
    // Q.
    rms_norm(cq.data(), w.q_a_layernorm.data(), Q, cfg.rms_norm_eps);
    float* qj = q + static_cast<int64_t>(j) * H * qw;
    matvec(qj, w.q_b_proj.data(), cq.data(), H * qw, Q);
    // Only the last Dr entries of each head's query carry position; the first Dn stay unrotated,
    // matching keys that are rebuilt from position-free latents.
    for (int32_t h = 0; h < H; ++h)
      rotate(qj + static_cast<int64_t>(h) * qw + Dn, Dr, p, cfg.rope_theta);
    matvec(kv.data(), w.kv_a_proj_with_mqa.data(), xj, L + Dr, E);
    // Only the first L entries are normalised. The Dr entries behind them are the rotary key,
    // turned by the same position as the query so that scores depend on relative distance.
    rms_norm(kv.data(), w.kv_a_layernorm.data(), L, cfg.rms_norm_eps);
    rotate(kv.data() + L, Dr, p, cfg.rope_theta);
    cache.append(layer, kv.data(), kv.data() + L);
  }
}

void mla_attention_absorbed(const MLAConfig& cfg, const MLAWeights& w, const MLAKvCache& cache,
                            int32_t layer, const float* q, int32_t n, int32_t pos0, float* out) {
  check_positions("mla_attention_absorbed", cache, layer, n, pos0);
  const int32_t L = cfg.kv_lora_rank, Dn = cfg.qk_nope_head_dim, Dr = cfg.qk_rope_head_dim;
  const int32_t Dv = cfg.v_head_dim;
  const float scale = cfg.softmax_scale;
  std::vector<float> q_lat(static_cast<size_t>(L)), ctx(static_cast<size_t>(L));
  attend(cfg, w, cache, layer, q, n, pos0, out,
         [&](const float* qh, const float* K, const float* V, const MLAKvCache& c, int32_t lay,
             int32_t n_vis, float* s, float* o) {
           // Uses q . (K c) = (K^T q) . c: the query is carried into latent space once per head,
           // and each position then costs one dot of width L instead of Dn of them. The buffer is
           // reused across heads, so it must be cleared.
           std::fill(q_lat.begin(), q_lat.end(), 0.0f);
           for (int32_t d = 0; d < Dn; ++d)
             axpy(q_lat.data(), qh[d], K + static_cast<int64_t>(d) * L, L);
           for (int32_t t = 0; t < n_vis; ++t) {
             s[t] =
                 (dot(c.latent(lay, t), q_lat.data(), L) + dot(c.rot(lay, t), qh + Dn, Dr)) * scale;
           }
           softmax(s, n_vis);
           // Values work the same way: the latents are averaged with the softmax weights first,
           // and the Dv value rows are applied once to the result.
           std::fill(ctx.begin(), ctx.end(), 0.0f);
           for (int32_t t = 0; t < n_vis; ++t) axpy(ctx.data(), s[t], c.latent(lay, t), L);
           for (int32_t e = 0; e < Dv; ++e)
             o[e] = dot(V + static_cast<int64_t>(e) * L, ctx.data(), L);
         });
}

void mla_attention_full(const MLAConfig& cfg, const MLAWeights& w, const MLAKvCache& cache,
                        int32_t layer, const float* q, int32_t n, int32_t pos0, float* out) {
  check_positions("mla_attention_full", cache, layer, n, pos0);
  const int32_t L = cfg.kv_lora_rank, Dn = cfg.qk_nope_head_dim, Dr = cfg.qk_rope_head_dim;
  const int32_t Dv = cfg.v_head_dim;
  const float scale = cfg.softmax_scale;
  std::vector<float> k(static_cast<size_t>(std::max(Dn, 0)));
  attend(cfg, w, cache, layer, q, n, pos0, out,
         [&](const float* qh, const float* K, const float* V, const MLAKvCache& c, int32_t lay,
             int32_t n_vis, float* s, float* o) {
           // Rebuilds the head's key from each visible latent, at Dn dots of width L per position,
           // and adds the rotary part, which needs no expansion.
           for (int32_t t = 0; t < n_vis; ++t) {
             const float* lat = c.latent(lay, t);
             for (int32_t d = 0; d < Dn; ++d)
               k[static_cast<size_t>(d)] = dot(K + static_cast<int64_t>(d) * L, lat, L);
             s[t] = (dot(k.data(), qh, Dn) + dot(c.rot(lay, t), qh + Dn, Dr)) * scale;
           }
           softmax(s, n_vis);
           std::fill(o, o + Dv, 0.0f);
           for (int32_t t = 0; t < n_vis; ++t) {
             const float* lat = c.latent(lay, t);
             for (int32_t e = 0; e < Dv; ++e)
               o[e] = std::fma(s[t], dot(V + static_cast<int64_t>(e) * L, lat, L), o[e]);
           }
         });
}

void mla_attention(const MLAConfig& cfg, const MLAWeights& w, MLAKvCache& cache, int32_t layer,
                   const float* x, int32_t n, int32_t pos0, float* out) {
  const int64_t qw = static_cast<int64_t>(cfg.qk_nope_head_dim) + cfg.qk_rope_head_dim;
  std::vector<float> q(static_cast<size_t>(static_cast<int64_t>(n) * cfg.num_heads * qw), 0.0f);
  // Must come before either attention path, as both expect the new tokens in the cache. The path
  // choice below depends on the number of new tokens, not on how many are cached.
  mla_project(cfg, w, cache, layer, x, n, pos0, q.data());
  if (mla_absorb_decide(n, cfg)) {
    mla_attention_absorbed(cfg, w, cache, layer, q.data(), n, pos0, out);
  } else {
    mla_attention_full(cfg, w, cache, layer, q.data(), n, pos0, out);
  }
}

}  // namespace quon
