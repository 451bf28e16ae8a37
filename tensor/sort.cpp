// Sorting kernels: elements become order-preserving unsigned keys, rows of 32-bit keys are
// sorted by a stable LSD radix sort, and topk selects through key-digit histograms.
#pragma GCC optimize("tree-vectorize")
#include "tensor/sort.h"

#include <algorithm>
#include <numeric>

#include "tensor/detail/op_kernels.h"
#include "tensor/detail/op_primitives.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

// Order-preserving keys: NaN above +inf, -0.0 equal to 0.0. Branch-free so key rows vectorise.
inline uint32_t float_key(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  const bool nan = (u & 0x7fffffffu) > 0x7f800000u;
  u = u == 0x80000000u ? 0u : u;
  const uint32_t neg = 0u - (u >> 31);  // all ones for negatives
  const uint32_t k = (u ^ (neg | 0x80000000u));
  return nan ? 0xffffffffu : k;
}
inline uint64_t double_key(double d) {
  uint64_t u = std::bit_cast<uint64_t>(d);
  if ((u & 0x7fffffffffffffffull) > 0x7ff0000000000000ull) return ~0ull;
  if (u == 0x8000000000000000ull) u = 0;
  return (u & 0x8000000000000000ull) ? ~u : (u | 0x8000000000000000ull);
}

bool wide_keys(Dtype d) { return d == float64 || d == int64 || d == uint64; }

template <typename K>
void row_keys(const array& a, int64_t off, int64_t n, int64_t stride, K* keys) {
  if constexpr (std::is_same_v<K, uint32_t>) {
    if (a.dtype() == float32 && stride == 1) {
      const float* p = reinterpret_cast<const float*>(elem_ptr(a, off));
      for (int64_t i = 0; i < n; ++i) keys[i] = float_key(p[i]);
      return;
    }
  }
  dispatch(a.dtype(), [&]<typename T>() {
    const T* p = reinterpret_cast<const T*>(elem_ptr(a, off));
    for (int64_t i = 0; i < n; ++i) {
      T v = p[i * stride];
      if constexpr (std::is_same_v<T, float> || std::is_same_v<T, float16_t> ||
                    std::is_same_v<T, bfloat16_t>) {
        keys[i] = static_cast<K>(float_key(static_cast<float>(v)));
      } else if constexpr (std::is_same_v<T, double>) {
        keys[i] = static_cast<K>(double_key(v));
      } else if constexpr (std::is_same_v<T, bool>) {
        keys[i] = v ? 1 : 0;
      } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        keys[i] = static_cast<K>(static_cast<uint64_t>(static_cast<int64_t>(v)) ^
                                 (K(1) << (sizeof(K) * 8 - 1)));
      } else if constexpr (std::is_integral_v<T>) {
        keys[i] = static_cast<K>(v);
      } else {
        throw std::logic_error("[sort] unsupported dtype");
      }
    }
  });
}

// Rows are sorted as packed words (key << 32 | position). The words are distinct, and their
// ascending order is the stable order by key, so no step below has to be stable itself.
//
// Long rows: one MSD pass on the top 11 key bits scatters the words into 2048 buckets (slices
// of the row counted and scattered on the pool), then every bucket is sorted on its own (on
// the pool, buckets grouped by size) by two LSD passes over the low 21 bits, in cache.
constexpr int kTopShift = 21;  // key bits above it pick the bucket
constexpr uint32_t kTopBuckets = 2048;

inline uint32_t top_digit(uint32_t k) { return k >> kTopShift; }

// Sorts the s words of one bucket (equal top digits, positions ascending). The result is in
// `a` or in `t` (same offsets); returns which.
uint64_t* sort_bucket(uint64_t* a, uint64_t* t, uint32_t s) {
  if (s <= 48) {
    for (uint32_t i = 1; i < s; ++i) {
      const uint64_t v = a[i];
      uint32_t j = i;
      for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return a;
  }
  uint32_t h0[2048] = {}, h1[1024] = {};
  for (uint32_t i = 0; i < s; ++i) {
    const uint32_t k = static_cast<uint32_t>(a[i] >> 32);
    ++h0[k & 0x7ff];
    ++h1[(k >> 11) & 0x3ff];
  }
  uint64_t* src = a;
  uint64_t* dst = t;
  auto pass = [&](uint32_t* h, uint32_t buckets, int shift, uint32_t mask) {
    const uint32_t d0 = static_cast<uint32_t>(src[0] >> shift) & mask;
    if (h[d0] == s) return;  // one digit for all: the order stays
    uint32_t sum = 0;
    for (uint32_t b = 0; b < buckets; ++b) {
      const uint32_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    for (uint32_t i = 0; i < s; ++i) {
      const uint64_t v = src[i];
      dst[h[(v >> shift) & mask]++] = v;
    }
    std::swap(src, dst);
  };
  pass(h0, 2048, 32, 0x7ff);
  pass(h1, 1024, 43, 0x3ff);
  return src;
}

// Sorts the n 32-bit keys key(i) of one row; emit(first, words, count) receives the sorted
// words in order, in pieces (possibly from several threads at once, for disjoint ranges of the
// result). With `parts` > 1 the passes run on the pool; the result does not depend on it.
template <typename Key, typename Emit>
void sort_keys32(Key&& key, uint32_t n, int parts, Emit&& emit) {
  static thread_local std::vector<uint64_t> buf_a, buf_b;
  static thread_local std::vector<uint32_t> hist;
  if (buf_a.size() < n) {
    buf_a.resize(n);
    buf_b.resize(n);
  }
  uint64_t* packed = buf_a.data();
  uint64_t* spread = buf_b.data();
  const int P = std::max(1, parts);
  hist.assign(static_cast<size_t>(P) * kTopBuckets, 0u);
  uint32_t* H = hist.data();
  auto slice = [n, P](int c, uint32_t& lo, uint32_t& hi) {
    lo = static_cast<uint32_t>(static_cast<uint64_t>(n) * c / P);
    hi = static_cast<uint32_t>(static_cast<uint64_t>(n) * (c + 1) / P);
  };
  auto each = [&](auto&& f) {
    if (P == 1) {
      f(0);
    } else {
      parallel_for(static_cast<size_t>(P), 1, [&](size_t c0, size_t c1) {
        for (size_t c = c0; c < c1; ++c) f(static_cast<int>(c));
      });
    }
  };
  // Pack and count the top digits, a slice per part.
  each([&](int c) {
    uint32_t lo, hi;
    slice(c, lo, hi);
    uint32_t* h = H + static_cast<size_t>(c) * kTopBuckets;
    for (uint32_t i = lo; i < hi; ++i) {
      const uint32_t k = key(i);
      packed[i] = (static_cast<uint64_t>(k) << 32) | i;
      ++h[top_digit(k)];
    }
  });
  // Bucket starts; each part's slice scatters after the earlier parts' words.
  // (Thread-local buffers are reached through pointers: inside the pool a thread_local name
  // would mean the worker's own copy.)
  static thread_local std::vector<uint32_t> start_buf;
  start_buf.assign(kTopBuckets + 1, 0u);
  uint32_t* start = start_buf.data();
  uint32_t sum = 0;
  for (uint32_t b = 0; b < kTopBuckets; ++b) {
    start[b] = sum;
    for (int c = 0; c < P; ++c) {
      uint32_t& h = H[static_cast<size_t>(c) * kTopBuckets + b];
      const uint32_t cnt = h;
      h = sum;
      sum += cnt;
    }
  }
  start[kTopBuckets] = n;
  each([&](int c) {
    uint32_t lo, hi;
    slice(c, lo, hi);
    uint32_t* h = H + static_cast<size_t>(c) * kTopBuckets;
    for (uint32_t i = lo; i < hi; ++i) {
      const uint64_t v = packed[i];
      spread[h[v >> (32 + kTopShift)]++] = v;
    }
  });
  // Buckets in P groups of about n/P words each (a bucket is never split).
  static thread_local std::vector<uint32_t> group_buf;
  group_buf.assign(static_cast<size_t>(P) + 1, kTopBuckets);
  uint32_t* group = group_buf.data();
  group[0] = 0;
  for (uint32_t b = 0, g = 1; b < kTopBuckets && g < static_cast<uint32_t>(P); ++b) {
    while (g < static_cast<uint32_t>(P) &&
           static_cast<uint64_t>(start[b + 1]) * P >= static_cast<uint64_t>(n) * g) {
      group[g++] = b + 1;
    }
  }
  each([&](int c) {
    for (uint32_t b = group[c]; b < group[c + 1]; ++b) {
      const uint32_t s0 = start[b], s = start[b + 1] - s0;
      if (s == 0) continue;
      emit(s0, sort_bucket(spread + s0, packed + s0, s), s);
    }
  });
}

// Stable order of n 32-bit keys into idx (positions).
void argsort32(const uint32_t* keys, uint32_t n, uint32_t* idx, int parts) {
  if (n < 256) {
    std::iota(idx, idx + n, 0u);
    std::stable_sort(idx, idx + n, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    return;
  }
  sort_keys32([keys](uint32_t i) { return keys[i]; }, n, parts,
              [idx](uint32_t first, const uint64_t* w, uint32_t s) {
    for (uint32_t i = 0; i < s; ++i) idx[first + i] = static_cast<uint32_t>(w[i]);
  });
}

void argsort64(const uint64_t* keys, uint32_t n, uint32_t* idx) {
  std::iota(idx, idx + n, 0u);
  std::stable_sort(idx, idx + n, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
}

// Positions of the k largest keys, by histograms of successive key digits.
void select_top(const uint32_t* keys, uint32_t n, uint32_t k, std::vector<uint32_t>& chosen,
                std::vector<uint32_t>& cur, std::vector<uint32_t>& next) {
  chosen.clear();
  if (k == 0) return;
  if (k >= n) {
    chosen.resize(n);
    std::iota(chosen.begin(), chosen.end(), 0u);
    return;
  }
  bool all = true;
  cur.clear();
  // Prefilter: the k-th largest maximum of 64-key blocks is at most the k-th largest key, so
  // only keys at or above it can be chosen (for logits, a few hundred of a vocabulary).
  constexpr uint32_t kB = 64;
  const uint32_t nb = n / kB;
  if (n >= 4096 && nb >= k) {
    static thread_local std::vector<uint32_t> bm;
    bm.resize(nb);
    for (uint32_t b = 0; b < nb; ++b) {
      const __m256i* p = reinterpret_cast<const __m256i*>(keys + b * kB);
      __m256i m = _mm256_loadu_si256(p);
      for (int j = 1; j < 8; ++j) m = _mm256_max_epu32(m, _mm256_loadu_si256(p + j));
      alignas(32) uint32_t l[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(l), m);
      bm[b] = *std::max_element(l, l + 8);
    }
    std::nth_element(bm.begin(), bm.begin() + (nb - k), bm.end());
    const uint32_t t = bm[nb - k];
    const __m256i vt = _mm256_set1_epi32(static_cast<int>(t));
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(keys + i));
      int mask =
          _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_max_epu32(x, vt), x)));
      while (mask) {
        cur.push_back(i + static_cast<uint32_t>(__builtin_ctz(mask)));
        mask &= mask - 1;
      }
    }
    for (; i < n; ++i) {
      if (keys[i] >= t) cur.push_back(i);
    }
    all = false;
  }
  constexpr int kShift[3] = {21, 10, 0};
  constexpr uint32_t kMask[3] = {0x7ff, 0x7ff, 0x3ff};
  uint32_t need = k;
  for (int level = 0; level < 3 && need > 0; ++level) {
    uint32_t hist[2048] = {};
    const uint32_t m = all ? n : static_cast<uint32_t>(cur.size());
    const int sh = kShift[level];
    const uint32_t mask = kMask[level];
    for (uint32_t j = 0; j < m; ++j) {
      uint32_t i = all ? j : cur[j];
      ++hist[(keys[i] >> sh) & mask];
    }
    uint32_t above = 0, b = mask;
    for (;; --b) {
      if (above + hist[b] >= need || b == 0) break;
      above += hist[b];
    }
    next.clear();
    for (uint32_t j = 0; j < m; ++j) {
      uint32_t i = all ? j : cur[j];
      uint32_t d = (keys[i] >> sh) & mask;
      if (d > b) {
        chosen.push_back(i);
      } else if (d == b) {
        next.push_back(i);
      }
    }
    need -= above;
    all = false;
    cur.swap(next);
    if (cur.size() == need) {
      chosen.insert(chosen.end(), cur.begin(), cur.end());
      need = 0;
    }
  }
  // What is left shares one key: any `need` of them give the same values.
  chosen.insert(chosen.end(), cur.begin(), cur.begin() + need);
}

}  // namespace

void Sort::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  AxisView v = axis_view(in, axis_);
  Strides ost = row_major_strides(out.shape());
  Strides oouter;
  for (int i = 0; i < out.ndim(); ++i) {
    if (i != axis_) oouter.push_back(ost[i]);
  }
  const int64_t os = ost[axis_];
  const uint32_t n = static_cast<uint32_t>(v.n);
  const int64_t rows = static_cast<int64_t>(in.size()) / v.n;
  const bool wide = wide_keys(in.dtype());
  const int64_t item = static_cast<int64_t>(in.itemsize());
  char* obase = static_cast<char*>(out.raw_data());
  // Long rows (a vocabulary) sort one at a time on the whole pool; many short rows spread
  // across it a row at a time.
  const bool split_rows = n >= 65536 && rows < thread_count();
  const int chunks = split_rows ? std::min<int>(thread_count(), static_cast<int>(n / 8192)) : 1;
  auto run_rows = [&](size_t r0, size_t r1) {
    // Kept per thread: fresh pages for a vocabulary row would cost more than the sort.
    static thread_local std::vector<uint32_t> keys, idx;
    static thread_local std::vector<uint64_t> wkeys;
    idx.resize(n);
    for (size_t r = r0; r < r1; ++r) {
      const int64_t rr = static_cast<int64_t>(r);
      const int64_t off = row_offset(rr, v.outer_shape, v.outer_strides);
      if (wide) {
        wkeys.resize(n);
        row_keys<uint64_t>(in, off, n, v.stride, wkeys.data());
        argsort64(wkeys.data(), n, idx.data());
      } else {
        if (n >= 256) {
          // Sorted pieces go straight to the output (from the pool's threads for a long row).
          const int64_t dst = row_offset(rr, v.outer_shape, oouter);
          const char* src = elem_ptr(in, off);
          const int64_t ss = v.stride;
          auto sort_row = [&](auto&& key) {
            if (arg_) {
              uint32_t* o = reinterpret_cast<uint32_t*>(obase) + dst;
              sort_keys32(key, n, chunks, [o, os](uint32_t f, const uint64_t* w, uint32_t s) {
                for (uint32_t i = 0; i < s; ++i) o[(f + i) * os] = static_cast<uint32_t>(w[i]);
              });
            } else {
              sort_keys32(key, n, chunks, [&](uint32_t f, const uint64_t* w, uint32_t s) {
                for (uint32_t i = 0; i < s; ++i) {
                  std::memcpy(obase + (dst + (f + i) * os) * item,
                              src + static_cast<uint32_t>(w[i]) * ss * item,
                              static_cast<size_t>(item));
                }
              });
            }
          };
          if (in.dtype() == float32 && ss == 1) {
            const float* x = reinterpret_cast<const float*>(src);
            sort_row([x](uint32_t i) { return float_key(x[i]); });
          } else {
            keys.resize(n);
            row_keys<uint32_t>(in, off, n, v.stride, keys.data());
            const uint32_t* k = keys.data();
            sort_row([k](uint32_t i) { return k[i]; });
          }
          continue;
        }
        keys.resize(n);
        row_keys<uint32_t>(in, off, n, v.stride, keys.data());
        argsort32(keys.data(), n, idx.data(), 1);
      }
      const int64_t dst = row_offset(rr, v.outer_shape, oouter);
      if (arg_) {
        uint32_t* o = reinterpret_cast<uint32_t*>(obase) + dst;
        for (uint32_t i = 0; i < n; ++i) o[i * os] = idx[i];
      } else {
        const char* src = elem_ptr(in, off);
        for (uint32_t i = 0; i < n; ++i) {
          std::memcpy(obase + (dst + i * os) * item, src + idx[i] * v.stride * item,
                      static_cast<size_t>(item));
        }
      }
    }
  };
  if (split_rows) {
    run_rows(0, static_cast<size_t>(rows));
  } else {
    parallel_for(static_cast<size_t>(rows), std::max<size_t>(1, 16384 / n), run_rows);
  }
}

void TopK::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  const int axis = in.ndim() - 1;
  AxisView v = axis_view(in, axis);
  const uint32_t n = static_cast<uint32_t>(v.n);
  const int64_t rows = static_cast<int64_t>(in.size()) / v.n;
  const int64_t item = static_cast<int64_t>(in.itemsize());
  const bool wide = wide_keys(in.dtype());
  char* obase = static_cast<char*>(out.raw_data());
  parallel_for(
      static_cast<size_t>(rows), std::max<size_t>(1, 16384 / n), [&](size_t r0, size_t r1) {
        static thread_local std::vector<uint32_t> keys, chosen, cur, next, order;
        static thread_local std::vector<uint64_t> wkeys;
        keys.resize(n);
        for (size_t r = r0; r < r1; ++r) {
          const int64_t off = row_offset(static_cast<int64_t>(r), v.outer_shape, v.outer_strides);
          if (wide) {
            // 64-bit keys: a stable sort of the row, then its tail.
            wkeys.resize(n);
            row_keys<uint64_t>(in, off, n, v.stride, wkeys.data());
            order.resize(n);
            argsort64(wkeys.data(), n, order.data());
            chosen.assign(order.end() - k_, order.end());
          } else {
            row_keys<uint32_t>(in, off, n, v.stride, keys.data());
            select_top(keys.data(), n, static_cast<uint32_t>(k_), chosen, cur, next);
            std::sort(chosen.begin(), chosen.end(), [&](uint32_t a, uint32_t b) {
              return keys[a] != keys[b] ? keys[a] < keys[b] : a < b;
            });
          }
          const char* src = elem_ptr(in, off);
          char* dst = obase + static_cast<int64_t>(r) * k_ * item;
          for (int i = 0; i < k_; ++i) {
            std::memcpy(dst + i * item, src + chosen[i] * v.stride * item,
                        static_cast<size_t>(item));
          }
        }
      });
}

}  // namespace detail

namespace {

void check_sortable(const array& a, const char* op) {
  if (a.dtype() == complex64) detail::op_fail(op, "Not supported for complex64.");
}

array sort_impl(const array& a, int axis, bool arg, const char* op, StreamOrDevice s) {
  check_sortable(a, op);
  int ax = detail::normalize_axis(axis, a.ndim(), op);
  if (a.shape(ax) > 0 && static_cast<uint64_t>(a.shape(ax)) > 0xffffffffull) {
    detail::op_fail(op, "Axis too long.");
  }
  return array(a.shape(), arg ? uint32 : a.dtype(),
               std::make_shared<detail::Sort>(to_stream(s), ax, arg), {a});
}

void check_kth(const array& a, int kth, int axis, const char* op) {
  int ax = detail::normalize_axis(axis, a.ndim(), op);
  int n = a.shape(ax);
  if (kth < -n || kth >= n) {
    detail::op_fail(op, "Received invalid kth " + std::to_string(kth) + " along axis " +
                            std::to_string(axis) + " for array with shape of size " +
                            std::to_string(n) + ".");
  }
}

}  // namespace

array sort(const array& a, int axis, StreamOrDevice s) {
  return sort_impl(a, axis, false, "sort", s);
}
array sort(const array& a, StreamOrDevice s) { return sort(flatten(a, s), 0, s); }
array argsort(const array& a, int axis, StreamOrDevice s) {
  return sort_impl(a, axis, true, "argsort", s);
}
array argsort(const array& a, StreamOrDevice s) { return argsort(flatten(a, s), 0, s); }

array partition(const array& a, int kth, int axis, StreamOrDevice s) {
  check_kth(a, kth, axis, "partition");
  return sort_impl(a, axis, false, "partition", s);
}
array partition(const array& a, int kth, StreamOrDevice s) {
  return partition(flatten(a, s), kth, 0, s);
}
array argpartition(const array& a, int kth, int axis, StreamOrDevice s) {
  check_kth(a, kth, axis, "argpartition");
  return sort_impl(a, axis, true, "argpartition", s);
}
array argpartition(const array& a, int kth, StreamOrDevice s) {
  return argpartition(flatten(a, s), kth, 0, s);
}

array topk(const array& a, int k, int axis, StreamOrDevice s) {
  check_sortable(a, "topk");
  int ax = detail::normalize_axis(axis, a.ndim(), "topk");
  if (k < 0 || k > a.shape(ax)) {
    detail::op_fail("topk", "Received invalid k=" + std::to_string(k) + " along axis " +
                                std::to_string(axis) + " for array with shape of size " +
                                std::to_string(a.shape(ax)) + ".");
  }
  array x = ax == a.ndim() - 1 ? a : swapaxes(a, ax, -1, s);
  Shape sh = x.shape();
  sh.back() = k;
  array r(sh, a.dtype(), std::make_shared<detail::TopK>(to_stream(s), k), {x});
  return ax == a.ndim() - 1 ? r : swapaxes(r, ax, -1, s);
}
array topk(const array& a, int k, StreamOrDevice s) { return topk(flatten(a, s), k, 0, s); }

}  // namespace tensor
