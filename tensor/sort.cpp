// Sorting kernels: elements become order-preserving unsigned keys, rows of 32-bit keys are
// sorted by a stable LSD radix sort, and topk selects through key-digit histograms.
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

// Order-preserving keys: NaN above +inf, -0.0 equal to 0.0.
inline uint32_t float_key(float f) {
  uint32_t u = std::bit_cast<uint32_t>(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0xffffffffu;
  if (u == 0x80000000u) u = 0;
  return (u & 0x80000000u) ? ~u : (u | 0x80000000u);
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

// Stable order of n 32-bit keys into idx (LSD radix, 11/11/10 bits; small rows by merge sort).
void argsort32(const uint32_t* keys, uint32_t n, uint32_t* idx, std::vector<uint32_t>& k1,
               std::vector<uint32_t>& k2, std::vector<uint32_t>& i2) {
  std::iota(idx, idx + n, 0u);
  if (n < 256) {
    std::stable_sort(idx, idx + n, [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    return;
  }
  constexpr int kShift[3] = {0, 11, 22};
  constexpr uint32_t kMask[3] = {0x7ff, 0x7ff, 0x3ff};
  uint32_t hist[3][2048] = {};
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k = keys[i];
    ++hist[0][k & 0x7ff];
    ++hist[1][(k >> 11) & 0x7ff];
    ++hist[2][k >> 22];
  }
  k1.assign(keys, keys + n);
  k2.resize(n);
  i2.resize(n);
  uint32_t* ck = k1.data();
  uint32_t* ci = idx;
  uint32_t* nk = k2.data();
  uint32_t* ni = i2.data();
  for (int p = 0; p < 3; ++p) {
    uint32_t* h = hist[p];
    // A digit shared by every key leaves the order as it is.
    if (h[(ck[0] >> kShift[p]) & kMask[p]] == n) continue;
    uint32_t sum = 0;
    for (uint32_t b = 0; b <= kMask[p]; ++b) {
      uint32_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t d = (ck[i] >> kShift[p]) & kMask[p];
      uint32_t pos = h[d]++;
      nk[pos] = ck[i];
      ni[pos] = ci[i];
    }
    std::swap(ck, nk);
    std::swap(ci, ni);
  }
  if (ci != idx) std::copy(ci, ci + n, idx);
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
  constexpr int kShift[3] = {21, 10, 0};
  constexpr uint32_t kMask[3] = {0x7ff, 0x7ff, 0x3ff};
  uint32_t need = k;
  bool all = true;
  cur.clear();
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
  parallel_for(static_cast<size_t>(rows), std::max<size_t>(1, 16384 / n),
               [&](size_t r0, size_t r1) {
                 std::vector<uint32_t> keys, idx(n), k1, k2, i2;
                 std::vector<uint64_t> wkeys;
                 for (size_t r = r0; r < r1; ++r) {
                   const int64_t rr = static_cast<int64_t>(r);
                   const int64_t off = row_offset(rr, v.outer_shape, v.outer_strides);
                   if (wide) {
                     wkeys.resize(n);
                     row_keys<uint64_t>(in, off, n, v.stride, wkeys.data());
                     argsort64(wkeys.data(), n, idx.data());
                   } else {
                     keys.resize(n);
                     row_keys<uint32_t>(in, off, n, v.stride, keys.data());
                     argsort32(keys.data(), n, idx.data(), k1, k2, i2);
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
               });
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
        std::vector<uint32_t> keys(n), chosen, cur, next, order, k1, k2, i2;
        std::vector<uint64_t> wkeys;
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
