// Samplers over one host row of logits. The row is read back once; truncation uses partial
// selection (a bounded heap for top-k, a mass threshold for nucleus) rather than a full sort of
// the vocabulary, and the exponentials run in AVX2.
#include "win-tarvo-server/sample/sampler.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/sample/sampler_detail.h"

namespace quon {

namespace {

// The logit of a token that must not be drawn. Once the row's finite maximum is subtracted, its
// exponential is exactly zero, so it adds no mass to a draw.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// The renderable row count, where 0 means no mask. Its single writer, set_renderable_vocab, clamps
// negatives to 0, so the casts to size_t below cannot wrap.
int32_t g_rows = 0;

// The process-wide generator. Each draw changes the generator's state, so draws and reseeding both
// hold `mu`. Until seed_sampling is called, the seed comes from std::random_device and runs
// differ.
struct Rng {
  std::mutex mu;
  std::mt19937_64 gen{std::random_device{}()};
};
Rng& rng() {
  static Rng r;
  return r;
}

// Set and restored by ScopedSamplingRng, and not owned: the generator must outlive the scope.
// Draws through it take no lock, so one generator must not be open on two threads at once.
thread_local std::mt19937_64* t_scoped_gen = nullptr;

// Uniform in [0, 1).
double uniform01() {
  // The shift keeps the top 53 bits, as many as a double holds exactly, so the largest result is 1
  // - 2^-53 and 1.0 itself cannot come out.
  if (t_scoped_gen != nullptr) return static_cast<double>((*t_scoped_gen)() >> 11) * 0x1.0p-53;
  Rng& r = rng();
  std::lock_guard<std::mutex> lock(r.mu);
  return static_cast<double>(r.gen() >> 11) * 0x1.0p-53;
}

// Per-thread buffers that keep their capacity between tokens. `ids` and `w` run in parallel, one
// weight per id. `scaled` is the input row of the stage that runs after it, so a stage may
// overwrite the other three but not `scaled`. `weights` holds exponentials in the nucleus stage
// and the heap in top-k.
struct Scratch {
  std::vector<float> scaled;
  std::vector<float> weights;
  std::vector<int32_t> ids;
  std::vector<float> w;
};
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Eight exponentials at once: x is split into n * ln 2 + r, a polynomial gives e^r, and the result
// is multiplied by 2^n. For x = 1, n is floor(1.44 + 0.5) = 1, r is 0.307, and 1.359 * 2 gives
// 2.718.
inline __m256 exp256(__m256 x) {
  const __m256 lo = _mm256_set1_ps(-87.33654f);
  // The mask has to be taken before the clamp below. Afterwards -inf would look like -87.3 and a
  // masked token would get a tiny weight instead of zero.
  __m256 zero_mask = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);  // also true for -inf
  x = _mm256_max_ps(x, lo);
  x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
  __m256 fx = _mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f));
  fx = _mm256_floor_ps(fx);
  // ln 2 is subtracted in two parts, a short exact one and a small correction, so that r keeps its
  // low bits when n is large.
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
  x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
  __m256 z = _mm256_mul_ps(x, x);
  __m256 y = _mm256_set1_ps(1.9875691500e-4f);
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.3981999507e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(8.3334519073e-3f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(4.1665795894e-2f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(1.6666665459e-1f));
  y = _mm256_fmadd_ps(y, x, _mm256_set1_ps(5.0000001201e-1f));
  y = _mm256_fmadd_ps(y, z, x);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  __m256i n = _mm256_cvttps_epi32(fx);
  // Builds 2^n directly in the exponent field of a float. The lower clamp keeps n at -126 or
  // above, so the biased exponent is at least 1 and the factor stays a normal number.
  n = _mm256_slli_epi32(_mm256_add_epi32(n, _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(n));
  return _mm256_andnot_ps(zero_mask, y);
}

void scale(const float* x, size_t n, float t, float* out) {
  size_t i = 0;
  __m256 vt = _mm256_set1_ps(t);
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(x + i), vt));
  for (; i < n; ++i) out[i] = x[i] / t;
}

// First index of the largest value; NaN never wins, and an all -inf row gives 0.
int32_t argmax(const float* x, size_t n) {
  // Two passes: the maximum first, then the first element equal to it. The lowest set bit of the
  // compare mask is the lowest index in the block, so ties go to the smaller id: {1, 3, 3} gives
  // 1.
  float m = sample_detail::max_value(x, n);
  __m256 vm = _mm256_set1_ps(m);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int bits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), vm, _CMP_EQ_OQ));
    if (bits != 0) return static_cast<int32_t>(i + __builtin_ctz(bits));
  }
  for (; i < n; ++i) {
    if (x[i] == m) return static_cast<int32_t>(i);
  }
  return 0;
}

// Appends every index with x[i] >= t to ids; a block of 8 without one costs one compare.
void collect_at_least(const float* x, size_t n, float t, std::vector<int32_t>& ids) {
  __m256 vt = _mm256_set1_ps(t);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    int bits = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), vt, _CMP_GE_OQ));
    while (bits != 0) {
      ids.push_back(static_cast<int32_t>(i + __builtin_ctz(bits)));
      // Clears the lowest set bit, so the ids of a block are appended in ascending order.
      bits &= bits - 1;
    }
  }
  for (; i < n; ++i) {
    if (x[i] >= t) ids.push_back(static_cast<int32_t>(i));
  }
}

// The k-th largest of x[0..n), counting repeated values, for 0 < k < n: a min-heap of the k
// largest values seen, where a block of 8 below its top is skipped with one compare.
float kth_largest(const float* x, size_t n, size_t k, std::vector<float>& heap) {
  // std::greater puts the smallest kept value at the front. With {3, 2, 2, 1} and k = 2 the heap
  // starts as {2, 3}; the second 2 and the 1 are not above the front, and the result is 2.
  heap.assign(x, x + k);
  std::make_heap(heap.begin(), heap.end(), std::greater<float>());
  auto offer = [&](float v) {
    if (v > heap.front()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<float>());
      heap.back() = v;
      std::push_heap(heap.begin(), heap.end(), std::greater<float>());
    }
  };
  size_t i = k;
  // Single steps up to an index that is a multiple of 8, so k = 20 offers 20 to 23 and the blocks
  // start at 24.
  for (; i < n && i % 8 != 0; ++i) offer(x[i]);
  for (; i + 8 <= n; i += 8) {
    __m256 top = _mm256_set1_ps(heap.front());
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + i), top, _CMP_GT_OQ)) == 0) continue;
    for (size_t j = i; j < i + 8; ++j) offer(x[j]);
  }
  for (; i < n; ++i) offer(x[i]);
  return heap.front();
}

// A fresh float32 array of `shape` whose buffer the caller fills through `out`.
mx::array host_array(const mx::Shape& shape, size_t n, float*& out) {
  // The deleter goes with the array, so callers write through `out` but must not free it. At least
  // one element is allocated, so an empty shape still has a buffer to release.
  float* buf = new float[n == 0 ? 1 : n];
  out = buf;
  return mx::array(buf, shape, mx::float32, [](void* p) { delete[] static_cast<float*>(p); });
}

// One draw from weights proportional to w over ids.
int32_t categorical(const std::vector<int32_t>& ids, const std::vector<float>& w) {
  if (ids.empty()) return 0;
  double total = 0;
  for (float v : w) total += v;
  // The negated test also catches a NaN total. With no usable mass the first id is returned, which
  // nucleus_host relies on when it keeps a single id of weight 0.
  if (!(total > 0) || !std::isfinite(total)) return ids.front();
  // Scaling the uniform number by the total spares normalising the weights. With weights 1, 0.6,
  // 0.3 and a uniform 0.7, u is 1.33; the running sum passes it at 1.6, so the second id is drawn.
  // An id of weight 0 cannot be hit, because the sum does not move there.
  double u = uniform01() * total;
  double acc = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    acc += w[i];
    if (u < acc) return ids[i];
  }
  // Rounding left u at the very top: the last id with weight.
  for (size_t i = ids.size(); i-- > 0;) {
    if (w[i] > 0) return ids[i];
  }
  return ids.back();
}

// Weights are taken relative to the best token, so they need no sum over the vocabulary: the best
// has weight 1 and min_p is compared with them directly.
int32_t min_p_host(const float* y, size_t n, float min_p) {
  Scratch& s = scratch();
  s.ids.clear();
  s.w.clear();
  float m = sample_detail::max_value(y, n);
  if (m == kNegInf || std::isnan(m)) return 0;
  // p_i >= max(p) * min_p is exp(y_i - m) >= min_p; the logit test only skips the far tail.
  std::vector<int32_t> near;
  // The margin of 1e-3 absorbs rounding in the logarithm, and the exact test below decides. For
  // min_p 0.05 this collects logits down to about m - 2.997.
  collect_at_least(y, n, std::log(min_p) - 1e-3f + m, near);
  for (int32_t i : near) {
    float e = std::exp(y[i] - m);
    if (e >= min_p) {
      s.ids.push_back(i);
      s.w.push_back(e);
    }
  }
  return categorical(s.ids, s.w);
}

// Keeps tokens in descending order while the mass before them is below top_p, so the token that
// crosses the limit stays in.
int32_t nucleus_host(const float* y, size_t n, float top_p) {
  Scratch& s = scratch();
  float m = sample_detail::max_value(y, n);
  if (m == kNegInf || std::isnan(m)) return 0;
  s.weights.resize(n);
  float* e = s.weights.data();
  double z = sample_detail::exp_shifted(y, n, m, e);
  // The target is in the units of the unnormalised weights. With weights 1, 0.6, 0.3, 0.1 the sum
  // is 2, and top_p 0.6 asks for 1.2: ids 0 and 1 stay, since the mass before id 2 is already 1.6.
  double target = static_cast<double>(top_p) * z;
  // Every kept token lies among those with e >= t as soon as their mass reaches the target:
  // anything below t comes later in the sorted order, with at least that mass before it.
  std::vector<int32_t>& ids = s.ids;
  // Lowers the threshold until the collected mass suffices, so the sort below sees few ids when
  // the row is peaked. The last step, 0, ends the loop even if rounding leaves the mass just
  // short.
  for (float t : {1e-4f, 1e-8f, 1e-16f, 0.0f}) {
    ids.clear();
    collect_at_least(e, n, t, ids);
    double mass = 0;
    for (int32_t id : ids) mass += e[id];
    if (mass >= target || t == 0.0f) break;
  }
  // Equal weights are ordered by id, so where the cut falls among them does not depend on the
  // sort.
  std::sort(ids.begin(), ids.end(),
            [e](int32_t a, int32_t b) { return e[a] > e[b] || (e[a] == e[b] && a < b); });
  s.w.clear();
  double before = 0;
  size_t kept = 0;
  for (; kept < ids.size() && before < target; ++kept) {
    s.w.push_back(e[ids[kept]]);
    before += e[ids[kept]];
  }
  // Reached with a top_p of 0 or less, where no token passes the loop. The best id is kept, and
  // its padded weight of 0 makes categorical return it without a draw.
  if (kept == 0) kept = std::min<size_t>(1, ids.size());
  ids.resize(kept);
  s.w.resize(kept);
  return categorical(ids, s.w);
}

// Finds the k-th largest logit and keeps everything at or above it, so ties at that value can
// leave more than k candidates.
int32_t top_k_host(const float* y, size_t n, int k) {
  Scratch& s = scratch();
  s.ids.clear();
  s.w.clear();
  if (n == 0) return 0;
  if (k < 1) k = 1;
  // kth_largest needs k < n. Otherwise the threshold is -inf and lets the whole row through.
  float kth = static_cast<size_t>(k) < n ? kth_largest(y, n, k, s.weights) : kNegInf;
  float m = sample_detail::max_value(y, n);
  if (m == kNegInf || std::isnan(m)) return 0;
  collect_at_least(y, n, kth, s.ids);
  // Masked ids get in when the threshold itself is -inf: k covers the row, or fewer than k logits
  // are finite.
  std::erase_if(s.ids, [y](int32_t i) { return y[i] == kNegInf; });
  for (int32_t i : s.ids) s.w.push_back(std::exp(y[i] - m));
  return categorical(s.ids, s.w);
}

// The masked extent of a one-row input: rows past the renderable count are cut off.
size_t renderable_extent(size_t n, size_t last_dim) {
  if (n == 0 || g_rows == 0 || static_cast<size_t>(g_rows) >= last_dim) return n;
  return static_cast<size_t>(g_rows);
}

void require_one_row(size_t n, size_t last_dim) {
  if (last_dim == 0 || n != last_dim) {
    throw std::invalid_argument("item can only be called on arrays of size 1.");
  }
}

mx::array from_host(std::vector<float> values, const mx::Shape& shape) {
  return mx::array(values, shape, mx::float32);
}

}  // namespace

namespace sample_detail {

HostRow host_row(const mx::array& logits) {
  mx::array a = logits;
  if (a.dtype() != mx::float32) a = mx::astype(a, mx::float32);
  a.eval();
  // The kernels walk a bare pointer, so the elements must lie in row order from the start of the
  // buffer. A slice, a transposed view or a broadcast array fails one of these tests and is
  // copied.
  if (!a.flags().row_contiguous || a.offset() != 0 || a.data_size() != a.size()) {
    a = mx::contiguous(a);
    a.eval();
  }
  HostRow row{a, nullptr, a.size(), a.ndim() == 0 ? a.size() : static_cast<size_t>(a.shape(-1))};
  // The pointer is taken from the struct's own array and is valid as long as `keep` is. An empty
  // row has a null pointer.
  row.data = row.size == 0 ? nullptr : row.keep.data<float>();
  return row;
}

// An empty row gives -inf, the same as a fully masked one, and the samplers test for that before
// they subtract the maximum.
float max_value(const float* x, size_t n) {
  size_t i = 0;
  // Four chains, so the loop is not bound by the latency of one.
  __m256 m0 = _mm256_set1_ps(kNegInf), m1 = m0, m2 = m0, m3 = m0;
  for (; i + 32 <= n; i += 32) {
    m0 = _mm256_max_ps(m0, _mm256_loadu_ps(x + i));
    m1 = _mm256_max_ps(m1, _mm256_loadu_ps(x + i + 8));
    m2 = _mm256_max_ps(m2, _mm256_loadu_ps(x + i + 16));
    m3 = _mm256_max_ps(m3, _mm256_loadu_ps(x + i + 24));
  }
  for (; i + 8 <= n; i += 8) m0 = _mm256_max_ps(m0, _mm256_loadu_ps(x + i));
  __m256 vm = _mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, vm);
  float m = kNegInf;
  for (float v : lanes) m = std::max(m, v);
  for (; i < n; ++i) {
    if (x[i] > m) m = x[i];
  }
  return m;
}

// Callers pass the row's maximum as the shift, so with a finite maximum each term is at most 1 and
// the sum cannot overflow.
double exp_shifted(const float* x, size_t n, float shift, float* out) {
  double total = 0;
  __m256 vs = _mm256_set1_ps(shift);
  size_t i = 0;
  while (i + 8 <= n) {
    // Float lanes over short blocks, then into a double, to keep the sum accurate.
    __m256 acc = _mm256_setzero_ps();
    // A block ends after 1024 elements or at the last full group of 8, so one float lane adds at
    // most 128 terms. For n = 2050 the blocks end at 1024 and 2048, and the scalar loop takes the
    // last two.
    size_t end = std::min(n - (n - i) % 8, i + 1024);
    for (; i < end; i += 8) {
      __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), vs));
      if (out != nullptr) _mm256_storeu_ps(out + i, e);
      acc = _mm256_add_ps(acc, e);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, acc);
    for (float v : lanes) total += v;
  }
  for (; i < n; ++i) {
    float e = std::exp(x[i] - shift);
    if (out != nullptr) out[i] = e;
    total += e;
  }
  return total;
}

// Picks one stage per token: greedy first, then min-p, then nucleus, then top-k. Temperature is
// applied before truncation, and top_k has no effect once min-p or nucleus is chosen.
int32_t sample_token_host(const float* x, size_t n, size_t last_dim, int top_k, float temperature,
                          float top_p, float min_p) {
  // Greedy must be settled first: it keeps a temperature of 0 away from the division in scale, and
  // it accepts several rows, which the draws below refuse.
  if (top_k <= 1 || temperature <= 0.0f) {
    if (n == 0) throw std::invalid_argument("[argmax] Cannot argmax an empty array.");
    eval_note(EvalReason::sampling);
    size_t d = renderable_extent(n, last_dim);
    if (d == n) return argmax(x, n);
    // Several rows: the arg-max runs over every element of the masked rows.
    int32_t best = 0;
    float bv = kNegInf;
    bool any = false;
    for (size_t r = 0; r < n / last_dim; ++r) {
      // The result is a flat index. Two rows of 6 with 4 renderable visit 0 to 3 and 6 to 9.
      for (size_t c = 0; c < d; ++c) {
        float v = x[r * last_dim + c];
        if (!any || v > bv) {
          best = static_cast<int32_t>(r * last_dim + c);
          bv = v;
          any = true;
        }
      }
    }
    return best;
  }
  require_one_row(n, last_dim);
  size_t d = renderable_extent(n, last_dim);
  Scratch& s = scratch();
  s.scaled.resize(d);
  // The unrenderable ids form the tail of the row, so cutting the length removes them without
  // shifting the index of any other id.
  scale(x, d, temperature, s.scaled.data());
  eval_note(EvalReason::sampling);
  if (min_p > 0.0f && min_p < 1.0f) return min_p_host(s.scaled.data(), d, min_p);
  if (top_p > 0.0f && top_p < 1.0f) return nucleus_host(s.scaled.data(), d, top_p);
  return top_k_host(s.scaled.data(), d, top_k);
}

}  // namespace sample_detail

int32_t sample_token(const mx::array& logits, int top_k, float temperature, float top_p,
                     float min_p) {
  sample_detail::HostRow row = sample_detail::host_row(logits);
  return sample_detail::sample_token_host(row.data, row.size, row.last_dim, top_k, temperature,
                                          top_p, min_p);
}

// Looks at every element and ignores the renderable count, as do the three stages below. Apply
// mask_unrenderable first where the mask matters.
int32_t sample_greedy(const mx::array& logits) {
  sample_detail::HostRow row = sample_detail::host_row(logits);
  if (row.size == 0) throw std::invalid_argument("[argmax] Cannot argmax an empty array.");
  eval_note(EvalReason::sampling);
  return argmax(row.data, row.size);
}

int32_t sample_min_p(const mx::array& logits, float min_p) {
  sample_detail::HostRow row = sample_detail::host_row(logits);
  require_one_row(row.size, row.last_dim);
  eval_note(EvalReason::sampling);
  return min_p_host(row.data, row.size, min_p);
}

int32_t sample_nucleus(const mx::array& logits, float top_p) {
  sample_detail::HostRow row = sample_detail::host_row(logits);
  require_one_row(row.size, row.last_dim);
  eval_note(EvalReason::sampling);
  return nucleus_host(row.data, row.size, top_p);
}

int32_t sample_top_k(const mx::array& logits, int k) {
  sample_detail::HostRow row = sample_detail::host_row(logits);
  require_one_row(row.size, row.last_dim);
  eval_note(EvalReason::sampling);
  return top_k_host(row.data, row.size, k);
}

mx::array reject(const mx::array& logits, int32_t token) {
  if (token < 0 || static_cast<size_t>(token) >= logits.size()) return logits;
  sample_detail::HostRow row = sample_detail::host_row(logits);
  std::vector<float> out(row.data, row.data + row.size);
  out[token] = kNegInf;
  return from_host(std::move(out), logits.shape());
}

mx::array apply_rep_penalty(const mx::array& logits, const std::vector<int32_t>& history,
                            float penalty) {
  // The negated comparison also turns a NaN penalty into a no-op.
  if (!(penalty > 1.0f) || history.empty()) return logits;
  sample_detail::HostRow row = sample_detail::host_row(logits);
  std::vector<int32_t> ids;
  ids.reserve(history.size());
  for (int32_t id : history) {
    if (id >= 0 && static_cast<size_t>(id) < row.size) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());  // a repeated id counts once
  float* out = nullptr;
  mx::array result = host_array(logits.shape(), row.size, out);
  std::copy(row.data, row.data + row.size, out);
  for (int32_t id : ids) {
    float x = out[id];
    // The sign decides the operation, so that the penalty lowers the logit either way: with
    // penalty 2, 4 becomes 2 and -4 becomes -8, where dividing -4 would raise it to -2.
    out[id] = x > 0 ? x / penalty : x * penalty;
  }
  return result;
}

mx::array apply_penalties_and_bias(const mx::array& logits, const std::vector<int32_t>& history,
                                   float presence, float frequency,
                                   const std::map<int32_t, float>& logit_bias) {
  if (presence == 0.0f && frequency == 0.0f && logit_bias.empty()) return logits;
  sample_detail::HostRow row = sample_detail::host_row(logits);
  const size_t v = row.size;
  // Only ids in the history or the bias map move; the rest of the row is copied unchanged.
  std::map<int32_t, float> delta;
  if (presence != 0.0f || frequency != 0.0f) {
    std::vector<int32_t> ids;
    ids.reserve(history.size());
    for (int32_t id : history) {
      if (id >= 0 && static_cast<size_t>(id) < v) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size();) {
      size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      // Sorting has put equal ids side by side, so j - i is the count. Presence is charged once
      // and frequency per occurrence: 3 uses at 0.2 and 0.5 subtract 1.7.
      delta[ids[i]] -= std::fma(static_cast<float>(j - i), frequency, presence);
      i = j;
    }
  }
  for (const auto& [id, bias] : logit_bias) {
    if (id >= 0 && static_cast<size_t>(id) < v) delta[id] += bias;
  }
  float* out = nullptr;
  mx::array result = host_array(logits.shape(), v, out);
  std::copy(row.data, row.data + v, out);
  for (const auto& [id, d] : delta) out[id] += d;
  return result;
}

// Log-softmax over the whole row, with no renderable mask and no temperature. An id out of range
// leaves `logprob` at 0.
LogprobResult compute_logprobs(const mx::array& logits, int32_t token, int top_n) {
  sample_detail::HostRow row = sample_detail::host_row(logits);
  eval_note(EvalReason::logits_readback);
  LogprobResult r;
  const size_t v = row.size;
  if (v == 0) return r;
  const float* x = row.data;
  float m = sample_detail::max_value(x, v);
  double z = sample_detail::exp_shifted(x, v, m, nullptr);
  float log_z = m + static_cast<float>(std::log(z));
  // In a row that is all -inf, x - m is NaN and so is log_z, hence the separate answer.
  auto lp = [&](size_t i) { return m == kNegInf ? kNegInf : x[i] - log_z; };
  if (token >= 0 && static_cast<size_t>(token) < v) r.logprob = lp(token);
  size_t n = static_cast<size_t>(std::clamp<int64_t>(top_n, 0, static_cast<int64_t>(v)));
  if (n == 0) return r;
  auto better = [x](int32_t a, int32_t b) { return x[a] > x[b] || (x[a] == x[b] && a < b); };
  std::vector<int32_t> best;
  if (n < v) {
    std::vector<float> heap;
    collect_at_least(x, v, kth_largest(x, v, n, heap), best);
    std::sort(best.begin(), best.end(), better);
    // Ties at the n-th value can bring in more than n ids. The sort has put the smaller ids first,
    // so the cut drops the larger ones.
    best.resize(std::min(n, best.size()));
  } else {
    best.resize(v);
    for (size_t i = 0; i < v; ++i) best[i] = static_cast<int32_t>(i);
    std::sort(best.begin(), best.end(), better);
  }
  r.top.reserve(n);
  for (int32_t id : best) r.top.emplace_back(id, lp(id));
  return r;
}

void set_renderable_vocab(int n) { g_rows = std::max(n, 0); }

int renderable_vocab() { return g_rows; }

mx::array mask_unrenderable(const mx::array& logits) {
  // The ndim test must come before shape(-1), since a scalar has no last dimension.
  if (logits.size() == 0 || g_rows == 0 || logits.ndim() == 0 || g_rows >= logits.shape(-1)) {
    return logits;
  }
  sample_detail::HostRow row = sample_detail::host_row(logits);
  std::vector<float> out(row.data, row.data + row.size);
  for (size_t r = 0; r < row.size / row.last_dim; ++r) {
    // Fills from the first unrenderable column to the end of row r: with 6 columns and 4
    // renderable, row 1 fills 10 and 11.
    std::fill(out.begin() + r * row.last_dim + g_rows, out.begin() + (r + 1) * row.last_dim,
              kNegInf);
  }
  return from_host(std::move(out), logits.shape());
}

// Reseeds the process-wide generator alone. A generator opened through ScopedSamplingRng keeps its
// own state.
void seed_sampling(uint64_t seed) {
  Rng& r = rng();
  std::lock_guard<std::mutex> lock(r.mu);
  r.gen.seed(seed);
}

// The old pointer is saved before it is replaced, so scopes can nest. They must close in reverse
// order on the thread that opened them, or a stale pointer is put back.
ScopedSamplingRng::ScopedSamplingRng(std::mt19937_64* gen) : previous_(t_scoped_gen) {
  t_scoped_gen = gen;
}

ScopedSamplingRng::~ScopedSamplingRng() { t_scoped_gen = previous_; }

}  // namespace quon
