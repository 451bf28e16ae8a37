// Reduction kernels. Every output is reduced by one thread in one fixed order, so results do
// not depend on the thread count or on how many rows a call holds.
#pragma GCC optimize("tree-vectorize")
#include "tensor/reduce.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include "tensor/detail/copy.h"
#include "tensor/detail/op_kernels.h"
#include "tensor/detail/op_primitives.h"
#include "tensor/elementwise.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

// Longest stretch of elements the kernels convert or accumulate at once, so a conversion buffer
// has a fixed size: 1024 eight-byte values take 8 KB of stack. In reduce_run it also fixes how
// float sums are grouped, so a new value can change the last bits of results.
constexpr int64_t kChunk = 1024;

// Leaves bool out: combine() joins bools logically, while true integers take its wrapping
// arithmetic.
template <typename T>
constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The accumulator type of a reduction writing `out`.
template <typename O>
using acc_t = std::conditional_t<
    std::is_same_v<O, float16_t> || std::is_same_v<O, bfloat16_t>, float,
    std::conditional_t<is_int_v<O>, std::conditional_t<std::is_signed_v<O>, int64_t, uint64_t>, O>>;

// The value that leaves the other operand unchanged in combine(), so every accumulator can start
// from it whether or not elements follow.
template <typename A>
A identity(ReduceOp op) {
  switch (op) {
    case ReduceOp::sum:
      return A(0);
    case ReduceOp::prod:
      return A(1);
    case ReduceOp::max:
      // Infinity rather than lowest(): starting from lowest(), the maximum of a row holding only
      // -inf would come out as about -3.4e38 for float.
      if constexpr (std::is_floating_point_v<A>) return -std::numeric_limits<A>::infinity();
      // Complex numbers have no order. reduce() rejects max and min for complex64, so this value
      // only lets the template compile.
      if constexpr (std::is_same_v<A, complex64_t>)
        return A(0);
      else
        return std::numeric_limits<A>::lowest();
    case ReduceOp::min:
      if constexpr (std::is_floating_point_v<A>) return std::numeric_limits<A>::infinity();
      if constexpr (std::is_same_v<A, complex64_t>)
        return A(0);
      else
        return std::numeric_limits<A>::max();
  }
  return A(0);
}

// Joins two partial results. The argument order matters for floats: the callers pass the
// accumulator as x and the new value as y, and keep to one order because float addition is not
// associative.
template <typename A>
A combine(ReduceOp op, A x, A y) {
  if constexpr (std::is_same_v<A, complex64_t>) {
    return op == ReduceOp::prod ? x * y : x + y;
  } else if constexpr (std::is_same_v<A, bool>) {
    // On bools the larger of two values is their OR and the smaller is their AND, so max shares a
    // branch with sum, and min with prod.
    return (op == ReduceOp::sum || op == ReduceOp::max) ? (x || y) : (x && y);
  } else {
    switch (op) {
      case ReduceOp::sum:
        if constexpr (is_int_v<A>) {
          // Unsigned arithmetic wraps, where signed overflow would be undefined behaviour. For
          // int64_t, 2^63 - 1 plus 1 becomes -2^63.
          return static_cast<A>(static_cast<uint64_t>(x) + static_cast<uint64_t>(y));
        } else {
          return x + y;
        }
      case ReduceOp::prod:
        if constexpr (is_int_v<A>) {
          return static_cast<A>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y));
        } else {
          return x * y;
        }
      case ReduceOp::max:
        // NaN sticks from either side. If x is NaN, the second test keeps it; if y is NaN, both
        // tests fail and y is returned. Min works the same way.
        if constexpr (std::is_floating_point_v<A>) return (x > y || x != x) ? x : y;
        return x > y ? x : y;
      case ReduceOp::min:
        if constexpr (std::is_floating_point_v<A>) return (x < y || x != x) ? x : y;
        return x < y ? x : y;
    }
    return x;
  }
}

// Reduces n contiguous elements of dtype dt at p into acc.
template <typename A>
A reduce_run(ReduceOp op, const char* p, Dtype dt, int64_t n, A acc) {
  // Used only when the stored dtype differs from A; otherwise the elements are read in place.
  alignas(32) A buf[kChunk];
  const int64_t item = size_of(dt);
  for (int64_t c = 0; c < n; c += kChunk) {
    // Chunks are counted from the start of the run, so the grouping of a float sum depends on n
    // alone and not on where the run lies in the array.
    const int64_t m = std::min(kChunk, n - c);
    const A* v;
    if (dt == HostDtype<A>::value) {
      v = reinterpret_cast<const A*>(p + c * item);
    } else {
      load_tile<A>(p + c * item, dt, 1, m, buf);
      v = buf;
    }
    if constexpr (std::is_same_v<A, float>) {
      if (op == ReduceOp::sum || op == ReduceOp::max) {
        // Two 8-lane accumulators in a fixed order.
        const bool is_sum = op == ReduceOp::sum;
        // Both registers start at the identity, so a chunk shorter than 16 elements, which skips
        // the vector loop, still folds to a correct result.
        __m256 a0 = _mm256_set1_ps(is_sum ? 0.0f : -__builtin_inff()), a1 = a0;
        __m256 nan = _mm256_setzero_ps();
        int64_t i = 0;
        for (; i + 16 <= m; i += 16) {
          __m256 x0 = _mm256_loadu_ps(v + i), x1 = _mm256_loadu_ps(v + i + 8);
          if (is_sum) {
            a0 = _mm256_add_ps(a0, x0);
            a1 = _mm256_add_ps(a1, x1);
          } else {
            // One unordered compare covers all 16 values, since a lane is set when either operand
            // is NaN. The flag is needed because _mm256_max_ps returns its second operand when
            // either is NaN, so a NaN held in a0 is lost at the next step.
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(x0, x1, _CMP_UNORD_Q));
            a0 = _mm256_max_ps(a0, x0);
            a1 = _mm256_max_ps(a1, x1);
          }
        }
        alignas(32) float l0[8], l1[8];
        _mm256_store_ps(l0, a0);
        _mm256_store_ps(l1, a1);
        A part = is_sum ? 0.0f : -__builtin_inff();
        // Lane k of a0 meets lane k of a1, then the eight results join from lane 0 upwards.
        // Changing this order would change the rounding of sums.
        for (int k = 0; k < 8; ++k) part = combine(op, part, combine(op, l0[k], l1[k]));
        if (!is_sum && _mm256_movemask_ps(nan)) part = __builtin_nanf("");
        // The last m % 16 elements. For m = 20 the vector loop takes 0 to 15 and this one takes 16
        // to 19.
        for (; i < m; ++i) part = combine(op, part, v[i]);
        acc = combine(op, acc, part);
        continue;
      }
    }
    // Reached by the other accumulator types, and by float for prod and min: one element at a time
    // in index order.
    for (int64_t i = 0; i < m; ++i) acc = combine(op, acc, v[i]);
  }
  return acc;
}

// A simplified view of an array's shape. The two vectors run in parallel, neighbouring entries
// differ in `reduced`, and there is always at least one entry, so callers may read the last one
// unchecked.
struct Blocks {
  std::vector<int64_t> shape;
  std::vector<bool> reduced;
};

// Merges neighbouring dims of a row-major array that are both kept or both reduced.
Blocks make_blocks(const Shape& shape, const std::vector<int>& axes) {
  Blocks b;
  for (int i = 0; i < static_cast<int>(shape.size()); ++i) {
    bool r = std::find(axes.begin(), axes.end(), i) != axes.end();
    // A size-1 dim adds no offset, and dropping it lets its neighbours merge. Shape {2, 3, 1, 4}
    // with axes {1, 3} becomes blocks 2 (kept) and 12 (reduced), though dim 2 itself is kept.
    if (shape[i] == 1) continue;
    if (!b.shape.empty() && b.reduced.back() == r) {
      b.shape.back() *= shape[i];
    } else {
      b.shape.push_back(shape[i]);
      b.reduced.push_back(r);
    }
  }
  // Scalars and all-ones shapes end up here. One reduced block of size 1 sends them through the
  // reduced-last path of reduce_typed as a run of one element.
  if (b.shape.empty()) {
    b.shape.push_back(1);
    b.reduced.push_back(true);
  }
  return b;
}

// Offsets (row-major, elements) of every combination of the selected blocks.
std::vector<int64_t> combo_offsets(const Blocks& b, bool reduced, int upto) {
  // Strides are computed over all blocks, including those not selected or beyond `upto`, because
  // the offsets index the full array.
  std::vector<int64_t> st(b.shape.size());
  int64_t s = 1;
  for (int i = static_cast<int>(b.shape.size()) - 1; i >= 0; --i) {
    st[i] = s;
    s *= b.shape[i];
  }
  // Starting from a single 0 means that no selected block still gives one combination. A full
  // reduction therefore has exactly one kept offset, and so one output.
  std::vector<int64_t> offs{0};
  for (int i = 0; i < upto; ++i) {
    if (b.reduced[i] != reduced) continue;
    std::vector<int64_t> next;
    next.reserve(offs.size() * b.shape[i]);
    // Later blocks vary fastest, so the offsets come out in ascending order. For the kept blocks
    // this is the order of the output elements, which is why reduce_typed can use the position in
    // the list as the output index.
    for (int64_t o : offs) {
      for (int64_t k = 0; k < b.shape[i]; ++k) next.push_back(o + k * st[i]);
    }
    offs.swap(next);
  }
  return offs;
}

// Accumulates in A and converts to the output dtype only on storing. The input must be row-major
// and non-empty. The last block is left to the inner loops, and the offset lists cover the rest:
// shape {2, 3, 4} over axis 1 gives kept {0, 12}, red {0, 4, 8} and last = 4.
template <typename A>
void reduce_typed(ReduceOp op, const array& in, array& out, const std::vector<int>& axes) {
  const Blocks b = make_blocks(in.shape(), axes);
  const int nb = static_cast<int>(b.shape.size());
  const int64_t last = b.shape[nb - 1];
  const bool last_reduced = b.reduced[nb - 1];
  const std::vector<int64_t> kept = combo_offsets(b, false, nb - 1);
  const std::vector<int64_t> red = combo_offsets(b, true, nb - 1);
  const char* base = static_cast<const char*>(in.raw_data());
  const int64_t item = static_cast<int64_t>(in.itemsize());
  const Dtype dt = in.dtype();
  char* obase = static_cast<char*>(out.raw_data());
  const int64_t oitem = static_cast<int64_t>(out.itemsize());
  // Input elements read per kept offset. The grain aims at about 65536 elements per task: work =
  // 1000 gives 65 offsets, and anything above 65536 gives 1.
  const int64_t work = static_cast<int64_t>(red.size()) * last;
  if (last_reduced) {
    const size_t grain =
        static_cast<size_t>(std::max<int64_t>(1, 65536 / std::max<int64_t>(work, 1)));
    parallel_for(kept.size(), grain, [&](size_t o0, size_t o1) {
      for (size_t o = o0; o < o1; ++o) {
        A acc = identity<A>(op);
        // The accumulator passes through the runs in ascending offset order. One call handles the
        // whole output, so no partial results from different threads are ever joined.
        for (int64_t r : red) acc = reduce_run<A>(op, base + (kept[o] + r) * item, dt, last, acc);
        store_tile<A>(&acc, 1, obase + static_cast<int64_t>(o) * oitem, out.dtype());
      }
    });
    return;
  }
  const size_t grain =
      static_cast<size_t>(std::max<int64_t>(1, 65536 / std::max<int64_t>(work, 1)));
  // The last block is kept, so each kept offset yields `last` neighbouring outputs. They are built
  // in strips of up to kChunk, adding one contiguous stretch of input per reduced offset instead
  // of jumping through memory for each output.
  parallel_for(kept.size(), grain, [&](size_t o0, size_t o1) {
    const size_t cap = static_cast<size_t>(std::min(last, kChunk));
    // Allocated once per task and reused for each strip. `cap` is enough because m never exceeds
    // either kChunk or `last`.
    std::unique_ptr<A[]> acc_p(new A[cap]), buf_p(new A[cap]);
    A* const acc = acc_p.get();
    A* const buf = buf_p.get();
    for (size_t o = o0; o < o1; ++o) {
      for (int64_t c = 0; c < last; c += kChunk) {
        const int64_t m = std::min(kChunk, last - c);
        // Needed for every strip, since the buffer still holds the totals of the strip before it.
        std::fill(acc, acc + m, identity<A>(op));
        for (int64_t r : red) {
          const char* p = base + (kept[o] + r + c) * item;
          const A* v;
          if (dt == HostDtype<A>::value) {
            v = reinterpret_cast<const A*>(p);
          } else {
            load_tile<A>(p, dt, 1, m, buf);
            v = buf;
          }
          A* a = acc;
          // Passing the literal sum lets the switch inside combine() fold away, leaving a plain
          // loop that can be vectorised. The other ops test `op` at run time.
          switch (op) {
            case ReduceOp::sum:
              for (int64_t j = 0; j < m; ++j) a[j] = combine(ReduceOp::sum, a[j], v[j]);
              break;
            default:
              for (int64_t j = 0; j < m; ++j) a[j] = combine(op, a[j], v[j]);
              break;
          }
        }
        // Output o * last + c is the row-major position of this strip. In the {2, 3, 4} example
        // the second kept offset writes outputs 4 to 7.
        store_tile<A>(acc, m, obase + (static_cast<int64_t>(o) * last + c) * oitem, out.dtype());
      }
    }
  });
}

// The row of `a` along its last axis as float32 values (direct pointer when already so).
const float* load_row(const array& a, int64_t off, int64_t n, int64_t stride, float* buf) {
  // The result points either into the array itself or at `buf`, so callers must treat it as
  // read-only, and `buf` needs room for n floats.
  const char* p = elem_ptr(a, off);
  if (a.dtype() == float32 && stride == 1) return reinterpret_cast<const float*>(p);
  for (int64_t c = 0; c < n; c += kChunk) {
    load_tile<float>(p + c * stride * static_cast<int64_t>(a.itemsize()), a.dtype(), stride,
                     std::min(kChunk, n - c), buf + c);
  }
  return buf;
}

// Maximum of a row, or NaN if it holds one. With n = 0 the result is -inf.
float row_max(const float* x, int64_t n) {
  __m256 m = _mm256_set1_ps(-__builtin_inff()), nan = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    // NaNs are gathered separately because the max instruction can drop them once a later value
    // arrives.
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    m = _mm256_max_ps(m, v);
  }
  float r = hmax8(m);
  for (; i < n; ++i) {
    // std::max would keep r here, as comparisons with NaN are false, so the tail has to test for
    // it.
    if (x[i] != x[i]) return x[i];
    r = std::max(r, x[i]);
  }
  return _mm256_movemask_ps(nan) ? __builtin_nanf("") : r;
}

// e[i] = exp(x[i] - m); returns the sum in a fixed lane order.
float exp_shift_sum(const float* x, int64_t n, float m, float* e) {
  const __m256 vm = _mm256_set1_ps(m);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 v = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), vm));
    // logsumexp passes a null `e` since it needs only the sum.
    if (e) _mm256_storeu_ps(e + i, v);
    acc = _mm256_add_ps(acc, v);
  }
  // The split between vector lanes and scalar tail depends only on n, so a row gives the same sum
  // whichever thread or batch it is in.
  float s = hsum8(acc);
  for (; i < n; ++i) {
    float v = exp_scalar(x[i] - m);
    if (e) e[i] = v;
    s += v;
  }
  return s;
}

}  // namespace

// Dispatches on the output dtype, because that selects the accumulator; differing input dtypes are
// converted while loading. reduce() has already rejected complex max and min, as well as max and
// min over an empty axis.
void Reduce::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];  // row-major: the op passes a contiguous input
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  if (in.size() == 0) {
    // Empty sums and products: the identity everywhere.
    dispatch(out.dtype(), [&]<typename O>() {
      O v = convert_value<O>(op_ == ReduceOp::prod ? 1 : 0);
      O* p = out.data<O>();
      for (size_t i = 0; i < out.size(); ++i) p[i] = v;
    });
    return;
  }
  // Max and min compare in compute_t, while sums and products use the wider acc_t: an int32 sum is
  // held in 64 bits until it is stored.
  dispatch(out.dtype(), [&]<typename O>() {
    if (op_ == ReduceOp::max || op_ == ReduceOp::min) {
      if constexpr (!std::is_same_v<O, complex64_t>)
        reduce_typed<compute_t<O>>(op_, in, out, axes_);
    } else {
      reduce_typed<acc_t<O>>(op_, in, out, axes_);
    }
  });
}

// Writes one uint32 position per row along the axis. Rows must have at least one element, which
// arg_reduce() checks. Two routes give the same answer: a vector search for contiguous float32,
// and an element-by-element scan for other dtypes and strides.
void ArgReduce::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  out.set_data(Data::allocate(out.nbytes()));
  AxisView v = axis_view(in, axis_);
  uint32_t* o = out.data<uint32_t>();
  const int64_t rows = static_cast<int64_t>(out.size());
  if (in.dtype() == float32 && v.stride == 1) {
    // Contiguous float32 rows: the extreme value by vector min/max, then its first position.
    const bool is_max = max_;
    const size_t grain =
        static_cast<size_t>(std::max<int64_t>(1, 65536 / std::max<int64_t>(v.n, 1)));
    parallel_for(static_cast<size_t>(rows), grain, [&](size_t r0, size_t r1) {
      for (size_t r = r0; r < r1; ++r) {
        const float* x = reinterpret_cast<const float*>(
            elem_ptr(in, row_offset(static_cast<int64_t>(r), v.outer_shape, v.outer_strides)));
        const int64_t n = v.n;
        __m256 m = _mm256_set1_ps(is_max ? -__builtin_inff() : __builtin_inff());
        __m256 nan = _mm256_setzero_ps();
        int64_t i = 0;
        for (; i + 8 <= n; i += 8) {
          __m256 a = _mm256_loadu_ps(x + i);
          nan = _mm256_or_ps(nan, _mm256_cmp_ps(a, a, _CMP_UNORD_Q));
          m = is_max ? _mm256_max_ps(m, a) : _mm256_min_ps(m, a);
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, m);
        float best = lanes[0];
        for (int l = 1; l < 8; ++l)
          best = is_max ? std::max(best, lanes[l]) : std::min(best, lanes[l]);
        // Must be known before the search below: with a NaN in the row, `best` may not be the
        // right answer, and the first NaN's position is wanted instead.
        bool has_nan = _mm256_movemask_ps(nan) != 0;
        for (int64_t j = i; j < n; ++j) {
          if (x[j] != x[j]) has_nan = true;
          best = is_max ? std::max(best, x[j]) : std::min(best, x[j]);
        }
        uint32_t pos = 0;
        if (has_nan) {
          while (x[pos] == x[pos]) ++pos;
        } else {
          // `best` equals some element of the row, so the scalar loop after this one always stops.
          // The vector loop only skips groups of eight without a match. With n = 10 and the
          // maximum at 9, it passes 0 to 7, and the scalar loop then steps from 8 to 9.
          const __m256 vb = _mm256_set1_ps(best);
          int64_t j = 0;
          for (; j + 8 <= n; j += 8) {
            int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + j), vb, _CMP_EQ_OQ));
            if (mask) break;
          }
          while (x[j] != best) ++j;
          pos = static_cast<uint32_t>(j);
        }
        o[r] = pos;
      }
    });
    return;
  }
  dispatch(in.dtype(), [&]<typename T>() {
    using C = compute_t<T>;
    if constexpr (!std::is_same_v<C, complex64_t>) {
      const size_t grain =
          static_cast<size_t>(std::max<int64_t>(1, 65536 / std::max<int64_t>(v.n, 1)));
      parallel_for(static_cast<size_t>(rows), grain, [&](size_t r0, size_t r1) {
        alignas(32) C buf[kChunk];
        for (size_t r = r0; r < r1; ++r) {
          const char* p =
              elem_ptr(in, row_offset(static_cast<int64_t>(r), v.outer_shape, v.outer_strides));
          C best{};
          uint32_t bi = 0;
          bool done = false;
          for (int64_t c = 0; c < v.n && !done; c += kChunk) {
            const int64_t m = std::min(kChunk, v.n - c);
            load_tile<C>(p + c * v.stride * static_cast<int64_t>(in.itemsize()), in.dtype(),
                         v.stride, m, buf);
            for (int64_t i = 0; i < m; ++i) {
              C x = buf[i];
              // The first element always becomes the starting best, so no identity value is needed
              // and `bi` stays 0.
              if (c + i == 0) {
                best = x;
              } else if (max_ ? (x > best) : (x < best)) {
                best = x;
                bi = static_cast<uint32_t>(c + i);
              } else if constexpr (std::is_floating_point_v<C>) {
                if (x != x) {
                  best = x;
                  bi = static_cast<uint32_t>(c + i);
                }
              }
              if constexpr (std::is_floating_point_v<C>) {
                // Nothing can replace a NaN, so the first one settles the row; `done` also ends
                // the outer chunk loop.
                if (best != best) {
                  done = true;
                  break;
                }
              }
            }
          }
          o[r] = bi;
        }
      });
    }
  });
}

// Serves both softmax and, with lse_ set, logsumexp over the last axis. Each row goes through the
// same steps: find the maximum, sum the shifted exponentials, then either take the log and add the
// shift back or divide by the sum. float64 has its own scalar path; the other dtypes are computed
// in float32.
void Softmax::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  AxisView v = axis_view(in, in.ndim() - 1);
  const int64_t n = v.n;
  const int64_t rows = n == 0 ? 0 : static_cast<int64_t>(in.size()) / n;
  char* obase = static_cast<char*>(out.raw_data());
  const int64_t oitem = static_cast<int64_t>(out.itemsize());
  if (in.dtype() == float64) {
    parallel_for(static_cast<size_t>(rows), 1, [&](size_t r0, size_t r1) {
      for (size_t r = r0; r < r1; ++r) {
        const double* x = reinterpret_cast<const double*>(
            elem_ptr(in, row_offset(static_cast<int64_t>(r), v.outer_shape, v.outer_strides)));
        double m = -std::numeric_limits<double>::infinity();
        for (int64_t i = 0; i < n; ++i)
          m = (x[i * v.stride] > m || x[i * v.stride] != x[i * v.stride]) ? x[i * v.stride] : m;
        // Subtracting an infinite maximum from itself would give NaN. With a shift of 0, a row of
        // -inf sums to 0 and its log is -inf, and a row containing +inf gives +inf.
        double ms = std::isinf(m) ? 0.0 : m;
        double s = 0;
        for (int64_t i = 0; i < n; ++i) s += std::exp(x[i * v.stride] - ms);
        // logsumexp writes one value per row, softmax writes n.
        double* o = reinterpret_cast<double*>(obase) + (lse_ ? r : r * n);
        if (lse_) {
          *o = std::log(s) + ms;
        } else {
          for (int64_t i = 0; i < n; ++i) o[i] = std::exp(x[i * v.stride] - m) / s;
        }
      }
    });
    return;
  }
  const size_t grain = static_cast<size_t>(std::max<int64_t>(1, 32768 / std::max<int64_t>(n, 1)));
  parallel_for(static_cast<size_t>(rows), grain, [&](size_t r0, size_t r1) {
    // Row buffers outlive the call: a vocabulary row is 600 KB, and fresh pages cost more
    // than the arithmetic.
    static thread_local std::vector<float> buf, e_store;
    // Both vectors grow together, so the size of `buf` speaks for both. They never shrink and keep
    // values from earlier rows, so each row must write its n entries before reading them.
    if (buf.size() < static_cast<size_t>(n)) {
      buf.resize(static_cast<size_t>(n));
      e_store.resize(static_cast<size_t>(n));
    }
    const bool direct = out.dtype() == float32;
    for (size_t r = r0; r < r1; ++r) {
      const int64_t off = row_offset(static_cast<int64_t>(r), v.outer_shape, v.outer_strides);
      const float* x = load_row(in, off, n, v.stride, buf.data());
      const float m = row_max(x, n);
      if (lse_) {
        // An all -inf row has nothing to take out: log(0) = -inf.
        const float ms = std::isinf(m) ? 0.0f : m;
        float s = exp_shift_sum(x, n, ms, nullptr);
        float res = std::log(s) + ms;
        store_tile<float>(&res, 1, obase + static_cast<int64_t>(r) * oitem, out.dtype());
        continue;
      }
      // A float32 output receives the exponentials in place and is scaled there; other dtypes need
      // a float row first, converted by store_tile at the end.
      float* e =
          direct ? reinterpret_cast<float*>(obase) + static_cast<int64_t>(r) * n : e_store.data();
      // After the shift the largest exponent is 0, so for a finite maximum no term overflows and
      // the sum is about 1 or more. A row {1, 1} gives exponentials {1, 1}, s = 2 and results
      // {0.5, 0.5}.
      float s = exp_shift_sum(x, n, m, e);
      const float inv = 1.0f / s;
      const __m256 vi = _mm256_set1_ps(inv);
      int64_t i = 0;
      for (; i + 8 <= n; i += 8) _mm256_storeu_ps(e + i, _mm256_mul_ps(_mm256_loadu_ps(e + i), vi));
      for (; i < n; ++i) e[i] *= inv;
      if (!direct)
        store_tile<float>(e, n, obase + static_cast<int64_t>(r) * n * oitem, out.dtype());
    }
  });
}

// Running sums along one axis. Input and output rows are walked with their own strides, so the
// input may be strided while the output is written row-major. The early return for empty outputs
// also protects the division by v.n.
void Scan::eval_cpu(const std::vector<array>& inputs, array& out) {
  const array& in = inputs[0];
  out.set_data(Data::allocate(out.nbytes()));
  if (out.size() == 0) return;
  AxisView v = axis_view(in, axis_);
  Strides ost = row_major_strides(out.shape());
  Strides oouter;
  for (int i = 0; i < out.ndim(); ++i) {
    // Drops the scan axis so the strides line up with v.outer_shape; the same r then names the
    // same row in both arrays.
    if (i != axis_) oouter.push_back(ost[i]);
  }
  const int64_t os = ost[axis_];
  const int64_t rows = static_cast<int64_t>(in.size()) / v.n;
  dispatch(out.dtype(), [&]<typename O>() {
    using A = acc_t<O>;
    // cumsum() maps bool to int32, so no bool output arrives here.
    if constexpr (!std::is_same_v<O, bool>) {
      parallel_for(static_cast<size_t>(rows), 1, [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
          const char* p =
              elem_ptr(in, row_offset(static_cast<int64_t>(r), v.outer_shape, v.outer_strides));
          O* o = out.data<O>() + row_offset(static_cast<int64_t>(r), v.outer_shape, oouter);
          // The row goes through the accumulator type a chunk at a time.
          A acc = A(0);
          alignas(32) A xs[kChunk];
          const int64_t item = static_cast<int64_t>(in.itemsize());
          for (int64_t c = 0; c < v.n; c += kChunk) {
            const int64_t m = std::min(kChunk, v.n - c);
            // Chunk c covers positions [c, c + m) in scan order.
            const int64_t first = reverse_ ? v.n - c - m : c;
            load_tile<A>(p + first * v.stride * item, in.dtype(), v.stride, m, xs);
            for (int64_t q = 0; q < m; ++q) {
              const int64_t t = reverse_ ? m - 1 - q : q;
              const int64_t i = first + t;
              // Writing before the addition leaves the current element out. {1, 2, 3} gives {0, 1,
              // 3} exclusive and {1, 3, 6} inclusive; in reverse these are {5, 3, 0} and {6, 5,
              // 3}.
              if (!inclusive_) o[i * os] = convert_value<O>(acc);
              acc = combine(ReduceOp::sum, acc, xs[t]);
              if (inclusive_) o[i * os] = convert_value<O>(acc);
            }
          }
        }
      });
    }
  });
}

}  // namespace detail

// --- op construction -----------------------------------------------------------------------

namespace {

using detail::op_fail;
using detail::ReduceOp;

// Returns the axes normalised, unique and in ascending order. Duplicates are looked for after
// normalising, so two spellings of the same axis are caught.
std::vector<int> norm_axes(const array& a, const std::vector<int>& axes, const char* op) {
  std::vector<int> out;
  for (int ax : axes) {
    int d = detail::normalize_axis(ax, a.ndim(), op);
    if (std::find(out.begin(), out.end(), d) != out.end()) op_fail(op, "Received duplicate axes.");
    out.push_back(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> all_axes(const array& a) {
  std::vector<int> ax(a.ndim());
  std::iota(ax.begin(), ax.end(), 0);
  return ax;
}

// Reduced dims stay as size 1, so the result lines up with the input for broadcasting; finish()
// removes them if they are not wanted.
Shape kept_shape(const array& a, const std::vector<int>& axes) {
  Shape sh = a.shape();
  for (int ax : axes) sh[ax] = 1;
  return sh;
}

array finish(array r, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  // An empty axis list means nothing was reduced, so there is no dim to squeeze.
  if (keepdims || axes.empty()) return r;
  return squeeze(r, axes, s);
}

// Shared construction of sum, prod, max, min and the total inside mean. `out` also decides the
// accumulator type used in Reduce::eval_cpu. An empty axis list reduces nothing; reducing
// everything takes the full list from all_axes().
array reduce(const array& a, const std::vector<int>& axes_in, bool keepdims, ReduceOp op,
             const char* name, Dtype out, StreamOrDevice s) {
  std::vector<int> axes = norm_axes(a, axes_in, name);
  if (op == ReduceOp::max || op == ReduceOp::min) {
    if (a.dtype() == complex64) op_fail(name, "Not supported for complex64.");
    for (int ax : axes) {
      // Sum and prod have a natural result for no elements, 0 and 1, but max and min do not.
      if (a.shape(ax) == 0) op_fail(name, "Cannot reduce over an empty axis.");
    }
  }
  // The kernel computes offsets from the shape alone, so it needs the row-major input that
  // contiguous() provides.
  array r(kept_shape(a, axes), out, std::make_shared<detail::Reduce>(to_stream(s), op, axes),
          {contiguous(a, false, s)});
  return finish(r, axes, keepdims, s);
}

// Lets sums of bools count the true values instead of saturating at true.
Dtype sum_dtype(Dtype d) { return d == bool_ ? int32 : d; }

}  // namespace

array sum(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceOp::sum, "sum", sum_dtype(a.dtype()), s);
}
array sum(const array& a, bool keepdims, StreamOrDevice s) {
  return sum(a, all_axes(a), keepdims, s);
}
array sum(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return sum(a, std::vector<int>{axis}, keepdims, s);
}

array prod(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceOp::prod, "prod", sum_dtype(a.dtype()), s);
}
array prod(const array& a, bool keepdims, StreamOrDevice s) {
  return prod(a, all_axes(a), keepdims, s);
}
array prod(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return prod(a, std::vector<int>{axis}, keepdims, s);
}

array max(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceOp::max, "max", a.dtype(), s);
}
array max(const array& a, bool keepdims, StreamOrDevice s) {
  return max(a, all_axes(a), keepdims, s);
}
array max(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return max(a, std::vector<int>{axis}, keepdims, s);
}

array min(const array& a, const std::vector<int>& axes, bool keepdims, StreamOrDevice s) {
  return reduce(a, axes, keepdims, ReduceOp::min, "min", a.dtype(), s);
}
array min(const array& a, bool keepdims, StreamOrDevice s) {
  return min(a, all_axes(a), keepdims, s);
}
array min(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return min(a, std::vector<int>{axis}, keepdims, s);
}

// Sums in `acc`, multiplies by 1/n and converts last: {1, 2, 3, 4} gives 10 * 0.25 = 2.5. For
// float16 this order matters: a hundred values of 1000 add up to 100000, beyond float16's 65504,
// though their mean fits.
array mean(const array& a, const std::vector<int>& axes_in, bool keepdims, StreamOrDevice s) {
  std::vector<int> axes = norm_axes(a, axes_in, "mean");
  const Dtype in = a.dtype();
  const Dtype out = (in == float64 || in == complex64) ? in : (detail::is_float(in) ? in : float32);
  const Dtype acc = (out == float64 || out == complex64) ? out : float32;
  double n = 1;
  for (int ax : axes) n *= a.shape(ax);
  array total = reduce(a, axes, keepdims, ReduceOp::sum, "mean", acc, s);
  // The mean of no elements is NaN.
  array r =
      multiply(total, array(n == 0 ? std::numeric_limits<double>::quiet_NaN() : 1.0 / n, acc), s);
  return astype(r, out, s);
}
array mean(const array& a, bool keepdims, StreamOrDevice s) {
  return mean(a, all_axes(a), keepdims, s);
}
array mean(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return mean(a, std::vector<int>{axis}, keepdims, s);
}

namespace {
array arg_reduce(const array& a, std::optional<int> axis, bool keepdims, bool is_max,
                 StreamOrDevice s) {
  const char* name = is_max ? "argmax" : "argmin";
  if (a.dtype() == complex64) op_fail(name, "Not supported for complex64.");
  // Flattens, then calls itself on axis 0 so that all checks sit in one place. The one-element
  // result is reshaped to all ones, {1, 1, 1} for a 3-D input with keepdims, or to a scalar.
  if (!axis) {
    array f = flatten(a, s);
    array r = arg_reduce(f, 0, true, is_max, s);
    Shape sh(keepdims ? a.ndim() : 0, 1);
    return reshape(r, sh, s);
  }
  int ax = detail::normalize_axis(*axis, a.ndim(), name);
  if (a.shape(ax) == 0) op_fail(name, "Cannot reduce over an empty axis.");
  Shape sh = a.shape();
  sh[ax] = 1;
  array r(sh, uint32, std::make_shared<detail::ArgReduce>(to_stream(s), is_max, ax), {a});
  return keepdims ? r : squeeze(r, ax, s);
}
}  // namespace

array argmax(const array& a, bool keepdims, StreamOrDevice s) {
  return arg_reduce(a, std::nullopt, keepdims, true, s);
}
array argmax(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return arg_reduce(a, axis, keepdims, true, s);
}
array argmin(const array& a, bool keepdims, StreamOrDevice s) {
  return arg_reduce(a, std::nullopt, keepdims, false, s);
}
array argmin(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return arg_reduce(a, axis, keepdims, false, s);
}

namespace {
Dtype float_out(Dtype d, const char* op) {
  if (d == complex64) op_fail(op, "Not supported for complex64.");
  return detail::is_float(d) ? d : float32;
}
}  // namespace

array logsumexp(const array& a, const std::vector<int>& axes_in, bool keepdims, StreamOrDevice s) {
  std::vector<int> axes = norm_axes(a, axes_in, "logsumexp");
  Dtype out = float_out(a.dtype(), "logsumexp");
  array x = astype(a, out, s);
  // A single last axis runs in one pass over each row; other choices of axes are composed from
  // several ops below.
  if (axes.size() == 1 && axes[0] == a.ndim() - 1 && a.ndim() > 0) {
    array r(kept_shape(a, axes), out, std::make_shared<detail::Softmax>(to_stream(s), true), {x});
    return finish(r, axes, keepdims, s);
  }
  // Other axes: the same steps as separate ops, in float32 for half inputs.
  Dtype acc = out == float64 ? float64 : float32;
  array xf = astype(x, acc, s);
  // Dims are kept so that the maximum broadcasts against xf. For {1000, 1000} the shifted
  // exponentials sum to 2 and the result is 1000 + log(2), where exp(1000) itself would overflow.
  array m = max(xf, axes, true, s);
  // Same rule as in the kernel: an infinite maximum is not taken out, as inf - inf is NaN.
  m = where(isinf(m), array(0.0, acc), m, s);
  array r = add(log(sum(exp(subtract(xf, m, s), s), axes, true, s), s), m, s);
  return astype(finish(r, axes, keepdims, s), out, s);
}
array logsumexp(const array& a, bool keepdims, StreamOrDevice s) {
  return logsumexp(a, all_axes(a), keepdims, s);
}
array logsumexp(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return logsumexp(a, std::vector<int>{axis}, keepdims, s);
}

array softmax(const array& a, const std::vector<int>& axes_in, bool precise, StreamOrDevice s) {
  (void)precise;  // always float32 accumulation
  std::vector<int> axes = norm_axes(a, axes_in, "softmax");
  Dtype out = float_out(a.dtype(), "softmax");
  array x = astype(a, out, s);
  if (axes.empty()) return x;
  if (axes.size() == 1 && axes[0] == a.ndim() - 1) {
    return array(a.shape(), out, std::make_shared<detail::Softmax>(to_stream(s), false), {x});
  }
  Dtype acc = out == float64 ? float64 : float32;
  array xf = astype(x, acc, s);
  // The maximum and the sum both span all listed axes together, so the results add up to 1 over
  // the whole group, not along each axis.
  array e = exp(subtract(xf, max(xf, axes, true, s), s), s);
  return astype(divide(e, sum(e, axes, true, s), s), out, s);
}
array softmax(const array& a, int axis, bool precise, StreamOrDevice s) {
  return softmax(a, std::vector<int>{axis}, precise, s);
}
array softmax(const array& a, bool precise, StreamOrDevice s) {
  return softmax(a, all_axes(a), precise, s);
}

// Keeps the input's shape; only bool changes dtype, to int32.
array cumsum(const array& a, int axis, bool reverse, bool inclusive, StreamOrDevice s) {
  int ax = detail::normalize_axis(axis, a.ndim(), "cumsum");
  Dtype out = sum_dtype(a.dtype());
  return array(a.shape(), out, std::make_shared<detail::Scan>(to_stream(s), ax, reverse, inclusive),
               {a});
}
array cumsum(const array& a, bool reverse, bool inclusive, StreamOrDevice s) {
  return cumsum(flatten(a, s), 0, reverse, inclusive, s);
}

namespace linalg {
array norm(const array& a, const std::optional<std::vector<int>>& axis, bool keepdims,
           StreamOrDevice s) {
  Dtype out = float_out(a.dtype(), "norm");
  Dtype acc = out == float64 ? float64 : float32;
  std::vector<int> axes = axis ? *axis : all_axes(a);
  // The limit applies to an explicit list only. Without one, all dims are used, however many there
  // are.
  if (axis && axis->size() > 2) op_fail("norm", "Received too many axes for a norm.");
  array x = astype(a, acc, s);
  // Squares and sums stay in `acc` until after the root. A float16 value of 300 squares to 90000,
  // which float16 cannot hold, while the norm itself fits.
  return astype(sqrt(sum(square(x, s), axes, keepdims, s), s), out, s);
}
array norm(const array& a, int axis, bool keepdims, StreamOrDevice s) {
  return norm(a, std::vector<int>{axis}, keepdims, s);
}
}  // namespace linalg

}  // namespace tensor
