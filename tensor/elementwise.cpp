// Elementwise kernels: inputs are walked through broadcast strides in tiles converted to the
// compute type, so one tile loop serves every layout and dtype; float32 math has AVX2 paths.
#pragma GCC optimize("tree-vectorize")
#include "tensor/elementwise.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "tensor/detail/autodiff.h"
#include "tensor/detail/op_kernels.h"
#include "tensor/detail/op_primitives.h"
#include "tensor/detail/primitives.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace detail {
namespace {

// Builds elementwise operations as lazy graph nodes and evaluates them tile by tile. The public
// functions go through make_unary or make_binary, which fix the output dtype and the compute
// dtype; eval_cpu later dispatches on the compute dtype and hands a tile function to run_tiles,
// which splits the output among threads and converts inputs and results around it. A second path
// turns a chain of float ops into one Fused node: trace walks the graph a function built,
// run_program executes its steps per tile, and ElementwiseFn caches the traced program by input
// dtypes and shapes.
constexpr int64_t kTile = 1024;

template <typename T>
constexpr bool is_int_v = std::is_integral_v<T> && !std::is_same_v<T, bool>;
template <typename T>
constexpr bool is_complex_v = std::is_same_v<T, complex64_t>;

// Integer arithmetic wraps (two's complement) where C++ would leave overflow undefined.
template <typename T>
T wrap_add(T a, T b) {
  if constexpr (is_int_v<T>) {
    // The sum is taken in uint64_t, where overflow is defined, and cut back to T: for int8_t, 127
    // + 1 is 128 there and returns as -128.
    return static_cast<T>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  } else {
    return static_cast<T>(a + b);
  }
}
template <typename T>
T wrap_sub(T a, T b) {
  if constexpr (is_int_v<T>) {
    return static_cast<T>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  } else {
    return static_cast<T>(a - b);
  }
}
template <typename T>
T wrap_mul(T a, T b) {
  if constexpr (is_int_v<T>) {
    // Going through uint64_t matters for narrow unsigned types too: uint16_t operands promote to
    // int, and 65535 * 65535 would overflow it. Here the product wraps to 1.
    return static_cast<T>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
  } else if constexpr (std::is_same_v<T, bool>) {
    return a && b;
  } else {
    return a * b;
  }
}

template <typename T>
T floor_div(T a, T b) {
  if constexpr (is_int_v<T>) {
    // Integer division by zero would trap, so it yields 0; the floating branch follows IEEE rules
    // instead.
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      // The lowest value divided by -1 does not fit in T. Negating with wrap-around returns that
      // lowest value unchanged.
      if (b == -1) return wrap_sub<T>(0, a);
      T q = static_cast<T>(a / b);
      // C++ truncates toward zero, so an inexact quotient of operands with different signs is one
      // too high: -7 / 2 gives -3 and becomes -4.
      if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
      return q;
    } else {
      return static_cast<T>(a / b);
    }
  } else {
    return std::floor(a / b);
  }
}

template <typename T>
T remainder_of(T a, T b) {
  if constexpr (is_int_v<T>) {
    if (b == 0) return 0;
    if constexpr (std::is_signed_v<T>) {
      // The result is 0 for any a, and returning early avoids the overflow of the lowest value %
      // -1.
      if (b == -1) return 0;
      T r = static_cast<T>(a % b);
      // Gives the remainder the sign of the divisor, to pair with floor_div: -7 % 2 is -1 in C++
      // and becomes 1, and -4 * 2 + 1 is -7 again.
      if (r != 0 && ((r < 0) != (b < 0))) r = static_cast<T>(r + b);
      return r;
    } else {
      return static_cast<T>(a % b);
    }
  } else {
    T r = std::fmod(a, b);
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
  }
}

template <typename T>
T power_of(T a, T b) {
  if constexpr (is_int_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      // A negative exponent truncates 1/a^|b| toward zero.
      if (b < 0) {
        if (a == 1) return 1;
        // Powers of -1 alternate by parity. For bases other than 1 and -1 the function returns 0,
        // base 0 included.
        if (a == -1) return (b % 2 == 0) ? 1 : -1;
        return 0;
      }
    }
    // Squares x for each bit of the exponent and multiplies r by it where the bit is set. For 3^5,
    // bits 101, r becomes 3, x passes through 9 and 81, and r ends at 243. An exponent of 0
    // returns 1 for every base, and wrap_mul keeps overflow defined.
    T r = 1, x = a;
    auto e = static_cast<std::make_unsigned_t<T>>(b);
    while (e) {
      if (e & 1) r = wrap_mul(r, x);
      x = wrap_mul(x, x);
      e >>= 1;
    }
    return r;
  } else {
    return std::pow(a, b);
  }
}

template <typename T>
T max_of(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    // A NaN on either side comes through: a NaN in a is picked by a != a, and with a NaN in b both
    // tests fail and b is returned.
    return (a > b || a != a) ? a : b;
  } else {
    return a > b ? a : b;
  }
}
template <typename T>
T min_of(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return (a < b || a != a) ? a : b;
  } else {
    return a < b ? a : b;
  }
}

// --- the tile engine -------------------------------------------------------------------------

template <size_t N>
struct Walk {
  std::vector<int64_t> shape;              // collapsed output shape (at least one dim)
  std::array<std::vector<int64_t>, N> st;  // per input, element strides (0 = broadcast)
};

// Aligns every input with the output from the right, gives broadcast dimensions stride 0, and then
// joins neighbouring dimensions that all inputs step through evenly. Fewer dimensions mean longer
// inner rows, and so fuller tiles.
template <size_t N>
Walk<N> make_walk(const std::array<const array*, N>& ins, const Shape& out_shape) {
  const int nd = static_cast<int>(out_shape.size());
  std::array<Strides, N> full;
  for (size_t k = 0; k < N; ++k) {
    full[k].assign(nd, 0);
    const array& a = *ins[k];
    int diff = nd - a.ndim();
    for (int i = 0; i < a.ndim(); ++i) {
      full[k][i + diff] = a.shape(i) == 1 ? 0 : a.strides(i);
    }
  }
  Walk<N> w;
  for (int i = 0; i < nd; ++i) {
    // A dimension of size 1 never advances, so its stride would only get in the way of joining its
    // neighbours.
    if (out_shape[i] == 1) continue;
    bool merge = !w.shape.empty();
    for (size_t k = 0; merge && k < N; ++k) {
      // Two dimensions join when one outer step equals a full pass over the inner one, for every
      // input. A contiguous {2,3,4} input has strides 12, 4, 1: 12 = 4 * 3 and 4 = 1 * 4, so it
      // becomes one row of 24 with stride 1. A fully broadcast input has 0 = 0 * n and never
      // blocks a join.
      merge = w.st[k].back() == full[k][i] * out_shape[i];
    }
    if (merge) {
      w.shape.back() *= out_shape[i];
      for (size_t k = 0; k < N; ++k) w.st[k].back() = full[k][i];
      continue;
    }
    w.shape.push_back(out_shape[i]);
    for (size_t k = 0; k < N; ++k) w.st[k].push_back(full[k][i]);
  }
  // A scalar or all-ones output still needs one dimension, because run_tiles reads the last entry
  // as its inner length.
  if (w.shape.empty()) {
    w.shape.push_back(1);
    for (size_t k = 0; k < N; ++k) w.st[k].push_back(0);
  }
  return w;
}

constexpr size_t kStreamBytes = size_t{32} << 20;
// The row count of one block when an input is read across its memory order; run_tiles uses 1
// otherwise.
constexpr int64_t kRowBlock = 16;

// Copies `bytes` from src to the 32-byte aligned dst with non-temporal stores (the tail with
// plain ones).
inline void stream_copy(char* dst, const char* src, int64_t bytes) {
  // Both the load and the streaming store need 32-byte alignment, so src must be aligned as well
  // as dst. The stores are weakly ordered, and the caller issues the fence.
  int64_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_load_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
  if (i < bytes) std::memcpy(dst + i, src + i, static_cast<size_t>(bytes - i));
}

// Runs op(const C* const in[N], R* res, n) over tiles of the output.
template <typename C, typename R, size_t N, typename Op>
void run_tiles(const std::array<const array*, N>& ins, array& out, Op op) {
  out.set_data(Data::allocate(out.nbytes()));
  // The buffer is set before this return, so an empty output has data too. Going on would divide
  // by an inner length of 0.
  if (out.size() == 0) return;
  Walk<N> w = make_walk(ins, out.shape());
  const int nd = static_cast<int>(w.shape.size());
  const int64_t inner = w.shape[nd - 1];
  // One unit of work is one tile of one row, and tiles do not cross rows. Output shape {3, 2500}
  // with no joined dimensions has 3 tiles per row and 9 units; unit 5 is row 1 from element 2048
  // and covers the remaining 452.
  const int64_t tiles_per_row = (inner + kTile - 1) / kTile;
  const int64_t rows = static_cast<int64_t>(out.size()) / inner;
  const int64_t units = rows * tiles_per_row;
  // When the output stores exactly R, op can write into it without the rbuf and store_tile step.
  // HostDtype is needed here because TypeToDtype calls double float32.
  const bool direct_out = out.dtype() == HostDtype<R>::value;
  char* out_base = static_cast<char*>(out.raw_data());
  const int64_t out_item = static_cast<int64_t>(out.itemsize());
  const int64_t per_unit = std::min(inner, kTile);
  // Asks for about 16384 elements per chunk: 16 units with full tiles, 4096 units when rows have 4
  // elements.
  const size_t grain = static_cast<size_t>(std::max<int64_t>(1, 16384 / per_unit));
  // An output larger than the last-level cache is written with streaming stores from a tile
  // in L1: plain stores would first read every destination line from memory.
  const bool stream = out.nbytes() >= kStreamBytes;
  // An input read with a long inner stride (a transposed view) touches one cache line and one
  // page per element of a tile. Units then go down blocks of kRowBlock rows, tile column by
  // tile column, so the next rows use the same lines and pages while they are still cached.
  bool gathered = false;
  for (size_t k = 0; k < N; ++k) {
    const int64_t s = w.st[k][nd - 1];
    // Stride 0 is a broadcast and 1 or -1 reads neighbours; any other stride jumps through memory.
    // One such input is enough to switch the order for all.
    gathered |= s != 0 && s != 1 && s != -1;
  }
  const int64_t rblock = gathered && nd > 1 ? kRowBlock : 1;
  parallel_for(static_cast<size_t>(units), grain, [&](size_t u0, size_t u1) {
    // Declared inside the task, so each running range has its own scratch and ranges share only
    // the inputs and disjoint parts of the output.
    alignas(32) C bufs[N][kTile];
    alignas(32) R rbuf[kTile];
    alignas(32) char sbuf[kTile * 8];  // a tile of any output dtype
    for (size_t u = u0; u < u1; ++u) {
      int64_t row, t0;
      if (rblock == 1) {
        row = static_cast<int64_t>(u) / tiles_per_row;
        t0 = (static_cast<int64_t>(u) % tiles_per_row) * kTile;
      } else {
        // Block b holds rows [b*rblock, b*rblock + h) (h short for the last one), unit order
        // (tile, row) within it.
        const int64_t per_block = rblock * tiles_per_row;
        // With 20 rows of 3 tiles, a full block has 48 units. Unit 53 is in block 1, which has
        // only 4 rows: its remainder 5 gives row 16 + 1 = 17 and the second tile, from element
        // 1024. Using the short height h for the last block is what keeps each tile visited
        // exactly once.
        const int64_t b = static_cast<int64_t>(u) / per_block;
        const int64_t h = std::min(rblock, rows - b * rblock);
        const int64_t rem = static_cast<int64_t>(u) - b * per_block;
        row = b * rblock + rem % h;
        t0 = (rem / h) * kTile;
      }
      const int64_t n = std::min(kTile, inner - t0);
      const C* tin[N];
      for (size_t k = 0; k < N; ++k) {
        // Splits the row number into outer indices, last outer dimension first, and sums index
        // times stride. Each input has its own strides, so the same row can lie at different
        // offsets in each.
        int64_t off = 0, rem = row;
        for (int i = nd - 2; i >= 0; --i) {
          off += (rem % w.shape[i]) * w.st[k][i];
          rem /= w.shape[i];
        }
        const int64_t s = w.st[k][nd - 1];
        off += t0 * s;
        const char* p = elem_ptr(*ins[k], off);
        // A contiguous input already stored as C is read in place. Other layouts and dtypes,
        // broadcasts included, are gathered and converted into this input's buffer, so op sees n
        // consecutive C values in both cases.
        if (s == 1 && ins[k]->dtype() == HostDtype<C>::value) {
          tin[k] = reinterpret_cast<const C*>(p);
        } else {
          load_tile<C>(p, ins[k]->dtype(), s, n, bufs[k]);
          tin[k] = bufs[k];
        }
      }
      // The output is dense and row-major, so its position follows from the row and tile alone,
      // whatever the inputs' layouts.
      char* dst = out_base + (row * inner + t0) * out_item;
      // Alignment is tested for each tile, because rows need not start on a 32-byte boundary. With
      // 1001 float32 elements per row, the second row starts 4004 bytes in, and such tiles take
      // the plain stores below.
      if (stream && (reinterpret_cast<uintptr_t>(dst) & 31) == 0) {
        if (direct_out) {
          op(tin, reinterpret_cast<R*>(sbuf), n);
        } else {
          op(tin, rbuf, n);
          store_tile<R>(rbuf, n, sbuf, out.dtype());
        }
        stream_copy(dst, sbuf, n * out_item);
      } else if (direct_out) {
        op(tin, reinterpret_cast<R*>(dst), n);
      } else {
        op(tin, rbuf, n);
        store_tile<R>(rbuf, n, dst, out.dtype());
      }
    }
    if (stream) _mm_sfence();  // streamed lines are visible before the section ends
  });
}

// --- unary ---------------------------------------------------------------------------------

template <typename C>
void unary_tile(UnaryOp op, const C* x, C* r, int64_t n) {
  // The op is chosen once per tile and f is passed as its own type, so the loop has no switch
  // inside and the compiler can vectorize it.
  auto each = [&](auto f) {
    for (int64_t i = 0; i < n; ++i) r[i] = f(x[i]);
  };
  if constexpr (std::is_same_v<C, float>) {
    switch (op) {
      case UnaryOp::exp:
        return map8(x, r, n, [](__m256 v) { return exp8(v); });
      case UnaryOp::log:
        return map8(x, r, n, [](__m256 v) { return log8(v); });
      case UnaryOp::sigmoid:
        return map8(x, r, n, [](__m256 v) {
          const __m256 one = _mm256_set1_ps(1.0f);
          return _mm256_div_ps(one,
                               _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), v))));
        });
      case UnaryOp::tanh:
        return map8(x, r, n, [](__m256 v) {
          const __m256 one = _mm256_set1_ps(1.0f);
          // The large-value formula works on |v| and gets the sign back by OR at the end, which is
          // valid because 1 - 2/(e^2a + 1) is never negative. The polynomial is odd in v and
          // carries its own sign.
          __m256 sign = _mm256_and_ps(v, _mm256_set1_ps(-0.0f));
          __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
          // Near zero a polynomial keeps the relative error small; elsewhere 1 - 2/(e^2a + 1).
          __m256 z = _mm256_mul_ps(v, v);
          __m256 p = _mm256_set1_ps(-5.70498872745E-3f);
          p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954E-2f));
          p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531E-2f));
          p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036E-1f));
          p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422E-1f));
          __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), v, v);
          __m256 e = exp8(_mm256_add_ps(a, a));
          __m256 big =
              _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
          big = _mm256_or_ps(big, sign);
          __m256 use_small = _mm256_cmp_ps(a, _mm256_set1_ps(0.625f), _CMP_LT_OQ);
          __m256 res = _mm256_blendv_ps(big, small, use_small);
          // A NaN lane fails the comparison with 0.625 and takes the large-value result, so this
          // last blend puts the input NaN back whatever exp8 made of it.
          return _mm256_blendv_ps(res, v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        });
      case UnaryOp::sqrt:
        return map8(x, r, n, [](__m256 v) { return _mm256_sqrt_ps(v); });
      case UnaryOp::rsqrt:
        return map8(x, r, n, [](__m256 v) {
          return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_sqrt_ps(v));
        });
      // Float ops without a vector version leave the switch and use the scalar loops below.
      default:
        break;
    }
  }
  switch (op) {
    case UnaryOp::negative:
      if constexpr (!std::is_same_v<C, bool>) each([](C v) { return wrap_sub<C>(C(0), v); });
      return;
    case UnaryOp::square:
      each([](C v) { return wrap_mul(v, v); });
      return;
    case UnaryOp::abs:
      if constexpr (is_int_v<C> && std::is_signed_v<C>) {
        // The lowest signed value has no positive counterpart and stays as it is: abs of -128 in
        // int8_t is -128.
        each([](C v) { return v < 0 ? wrap_sub<C>(C(0), v) : v; });
      } else if constexpr (std::is_floating_point_v<C>) {
        each([](C v) { return std::fabs(v); });
      } else if constexpr (!is_complex_v<C>) {
        each([](C v) { return v; });
      }
      return;
    default:
      break;
  }
  // These functions exist only for floating compute types. make_unary turns integer inputs into
  // float32 for them, so the throw at the end marks a node built with a mismatched compute type.
  if constexpr (std::is_floating_point_v<C>) {
    switch (op) {
      case UnaryOp::sqrt:
        return each([](C v) { return std::sqrt(v); });
      case UnaryOp::rsqrt:
        return each([](C v) { return C(1) / std::sqrt(v); });
      case UnaryOp::exp:
        return each([](C v) { return std::exp(v); });
      case UnaryOp::log:
        return each([](C v) { return std::log(v); });
      case UnaryOp::log1p:
        return each([](C v) { return std::log1p(v); });
      case UnaryOp::sigmoid:
        return each([](C v) { return C(1) / (C(1) + std::exp(-v)); });
      case UnaryOp::tanh:
        return each([](C v) { return std::tanh(v); });
      case UnaryOp::erf:
        return each([](C v) { return std::erf(v); });
      case UnaryOp::sin:
        return each([](C v) { return std::sin(v); });
      case UnaryOp::cos:
        return each([](C v) { return std::cos(v); });
      case UnaryOp::arccos:
        return each([](C v) { return std::acos(v); });
      default:
        break;
    }
  }
  throw std::logic_error("[Unary] unsupported op for dtype");
}

// --- binary --------------------------------------------------------------------------------

bool is_comparison(BinaryOp op) { return op >= BinaryOp::equal && op <= BinaryOp::logical_or; }

template <typename C>
void binary_tile(BinaryOp op, const C* a, const C* b, C* r, int64_t n) {
  auto each = [&](auto f) {
    for (int64_t i = 0; i < n; ++i) r[i] = f(a[i], b[i]);
  };
  switch (op) {
    case BinaryOp::add:
      if constexpr (std::is_same_v<C, bool>) {
        // For bool, addition is logical or, as multiplication is logical and in wrap_mul.
        return each([](C x, C y) { return x || y; });
      } else {
        return each([](C x, C y) { return wrap_add(x, y); });
      }
    case BinaryOp::subtract:
      if constexpr (!std::is_same_v<C, bool>) return each([](C x, C y) { return wrap_sub(x, y); });
      break;
    case BinaryOp::multiply:
      return each([](C x, C y) { return wrap_mul(x, y); });
    case BinaryOp::divide:
      if constexpr (std::is_floating_point_v<C> || is_complex_v<C>) {
        return each([](C x, C y) { return x / y; });
      }
      break;
    default:
      break;
  }
  // Complex numbers have no ordering, so this block is not compiled for them; a complex op that
  // gets this far ends in the throw. bool stops after maximum and minimum for the same purpose.
  if constexpr (!is_complex_v<C>) {
    switch (op) {
      case BinaryOp::maximum:
        return each([](C x, C y) { return max_of(x, y); });
      case BinaryOp::minimum:
        return each([](C x, C y) { return min_of(x, y); });
      default:
        break;
    }
    if constexpr (!std::is_same_v<C, bool>) {
      switch (op) {
        case BinaryOp::floor_divide:
          return each([](C x, C y) { return floor_div(x, y); });
        case BinaryOp::remainder:
          return each([](C x, C y) { return remainder_of(x, y); });
        case BinaryOp::power:
          return each([](C x, C y) { return power_of(x, y); });
        default:
          break;
      }
    }
  }
  throw std::logic_error("[Binary] unsupported op for dtype");
}

template <typename C>
void compare_tile(BinaryOp op, const C* a, const C* b, bool* r, int64_t n) {
  // Results are written as bool whatever C is, which is why comparisons have their own tile
  // function instead of a case in binary_tile.
  auto each = [&](auto f) {
    for (int64_t i = 0; i < n; ++i) r[i] = f(a[i], b[i]);
  };
  switch (op) {
    case BinaryOp::equal:
      return each([](C x, C y) { return x == y; });
    case BinaryOp::not_equal:
      return each([](C x, C y) { return x != y; });
    case BinaryOp::logical_and:
      return each([](C x, C y) { return x != C(0) && y != C(0); });
    case BinaryOp::logical_or:
      return each([](C x, C y) { return x != C(0) || y != C(0); });
    default:
      break;
  }
  if constexpr (!is_complex_v<C>) {
    switch (op) {
      case BinaryOp::less:
        return each([](C x, C y) { return x < y; });
      case BinaryOp::less_equal:
        return each([](C x, C y) { return x <= y; });
      case BinaryOp::greater:
        return each([](C x, C y) { return x > y; });
      case BinaryOp::greater_equal:
        return each([](C x, C y) { return x >= y; });
      default:
        break;
    }
  }
  throw std::logic_error("[Binary] unsupported comparison for dtype");
}

// Indexed by the UnaryOp value, so the order must follow the enum; kBinaryNames has the same tie
// to BinaryOp.
const char* kUnaryNames[] = {"Negative", "Square", "Abs",        "Sqrt",  "Rsqrt", "Exp",
                             "Log",      "Log1p",  "Sigmoid",    "Tanh",  "Erf",   "Sin",
                             "Cos",      "ArcCos", "LogicalNot", "IsNaN", "IsInf"};
const char* kBinaryNames[] = {"Add",        "Subtract", "Multiply",  "Divide",  "FloorDivide",
                              "Remainder",  "Maximum",  "Minimum",   "Power",   "Equal",
                              "NotEqual",   "Less",     "LessEqual", "Greater", "GreaterEqual",
                              "LogicalAnd", "LogicalOr"};

}  // namespace

const char* Unary::name() const { return kUnaryNames[static_cast<int>(op_)]; }
const char* Binary::name() const { return kBinaryNames[static_cast<int>(op_)]; }

void Unary::eval_cpu(const std::vector<array>& inputs, array& out) {
  std::array<const array*, 1> ins{&inputs[0]};
  dispatch(compute_, [&]<typename C>() {
    // make_unary widens half types to float32 as the compute type, so only a node built another
    // way can arrive here.
    if constexpr (std::is_same_v<C, float16_t> || std::is_same_v<C, bfloat16_t>) {
      throw std::logic_error("[Unary] half compute type");
    } else if (op_ == UnaryOp::isnan || op_ == UnaryOp::isinf) {
      // These two ops rely on make_unary choosing float32 or float64 as the compute type; for any
      // other C no tiles are run.
      if constexpr (std::is_floating_point_v<C>) {
        const bool nan = op_ == UnaryOp::isnan;
        run_tiles<C, bool>(ins, out, [nan](const C* const* in, bool* r, int64_t n) {
          for (int64_t i = 0; i < n; ++i) r[i] = nan ? std::isnan(in[0][i]) : std::isinf(in[0][i]);
        });
      }
    } else if (op_ == UnaryOp::logical_not) {
      run_tiles<C, bool>(ins, out, [](const C* const* in, bool* r, int64_t n) {
        for (int64_t i = 0; i < n; ++i) r[i] = in[0][i] == C(0);
      });
    } else if constexpr (is_complex_v<C>) {
      if (op_ == UnaryOp::abs) {
        // Absolute value is the one complex op with a different result type, so it needs its own
        // R. hypot avoids the overflow that squaring the parts could cause.
        run_tiles<C, float>(ins, out, [](const C* const* in, float* r, int64_t n) {
          for (int64_t i = 0; i < n; ++i) r[i] = std::hypot(in[0][i].real(), in[0][i].imag());
        });
      } else {
        run_tiles<C, C>(ins, out, [op = op_](const C* const* in, C* r, int64_t n) {
          for (int64_t i = 0; i < n; ++i) {
            // Of the complex ops, make_unary lets only abs, negative and square through, so
            // anything that is not negative here is a square.
            r[i] = op == UnaryOp::negative ? -in[0][i] : in[0][i] * in[0][i];
          }
        });
      }
    } else {
      run_tiles<C, C>(ins, out, [op = op_](const C* const* in, C* r, int64_t n) {
        unary_tile<C>(op, in[0], r, n);
      });
    }
  });
}

void Binary::eval_cpu(const std::vector<array>& inputs, array& out) {
  std::array<const array*, 2> ins{&inputs[0], &inputs[1]};
  dispatch(compute_, [&]<typename C>() {
    if constexpr (std::is_same_v<C, float16_t> || std::is_same_v<C, bfloat16_t>) {
      // The same rule as for Unary: half inputs are computed in float32, and a half compute type
      // means the node was not built by make_binary.
      throw std::logic_error("[Binary] half compute type");
    } else if (is_comparison(op_)) {
      run_tiles<C, bool>(ins, out, [op = op_](const C* const* in, bool* r, int64_t n) {
        compare_tile<C>(op, in[0], in[1], r, n);
      });
    } else {
      run_tiles<C, C>(ins, out, [op = op_](const C* const* in, C* r, int64_t n) {
        binary_tile<C>(op, in[0], in[1], r, n);
      });
    }
  });
}

void Select::eval_cpu(const std::vector<array>& inputs, array& out) {
  std::array<const array*, 3> ins{&inputs[0], &inputs[1], &inputs[2]};
  dispatch(compute_, [&]<typename C>() {
    if constexpr (std::is_same_v<C, float16_t> || std::is_same_v<C, bfloat16_t>) {
      throw std::logic_error("[Select] half compute type");
    } else {
      run_tiles<C, C>(ins, out, [](const C* const* in, C* r, int64_t n) {
        // The condition is loaded as C like the other two inputs, so a true becomes 1 and the test
        // against zero recovers it.
        for (int64_t i = 0; i < n; ++i) r[i] = in[0][i] != C(0) ? in[1][i] : in[2][i];
      });
    }
  });
}

void SiluGate::eval_cpu(const std::vector<array>& inputs, array& out) {
  std::array<const array*, 2> ins{&inputs[0], &inputs[1]};
  const Dtype dt = out.dtype();
  // The separate ops store each result in the dtype and read it back: so does the tile here.
  auto as_stored = [dt](float* v, int64_t n) {
    if (dt == float32) return;
    alignas(32) char held[kTile * 2];
    store_tile<float>(v, n, held, dt);
    load_tile<float>(held, dt, 1, n, v);
  };
  run_tiles<float, float>(ins, out, [&](const float* const* in, float* r, int64_t n) {
    alignas(32) float sig[kTile];
    alignas(32) float act[kTile];
    unary_tile<float>(UnaryOp::sigmoid, in[0], sig, n);
    as_stored(sig, n);
    binary_tile<float>(BinaryOp::multiply, in[0], sig, act, n);
    as_stored(act, n);
    // This product is not rounded here, since run_tiles converts it to the output dtype when it
    // stores the tile.
    binary_tile<float>(BinaryOp::multiply, act, in[1], r, n);
  });
}

// --- fused elementwise programs ----------------------------------------------------------

namespace {

// A tile rounded to `dt` and read back as float32, as a separate op stores and reads it.
void round_tile(float* v, int64_t n, Dtype dt) {
  // float32 values are already in their stored form, so the round trip would change nothing.
  if (dt == float32) return;
  alignas(32) char held[kTile * 2];
  store_tile<float>(v, n, held, dt);
  load_tile<float>(held, dt, 1, n, v);
}

// Runs the steps in order on one tile before going to the next, so intermediates live in small
// buffers and are never allocated as arrays. Every leaf is walked with the final output shape; a
// step that would have had a smaller shape on its own is simply repeated with the same values.
template <size_t N>
void run_program(const std::vector<array>& inputs, array& out, const FusedProgram& prog) {
  std::array<const array*, N> ins;
  for (size_t k = 0; k < N; ++k) ins[k] = &inputs[k];
  run_tiles<float, float>(ins, out, [&](const float* const* in, float* r, int64_t n) {
    alignas(32) float vals[FusedProgram::kMaxSteps][kTile];
    auto value = [&](int slot) -> const float* {
      // Slots below N are the inputs and the following ones are earlier steps: with 2 inputs, slot
      // 3 is the result of step 1. Each operand must therefore come from a step before its use,
      // the order trace produces.
      return slot < static_cast<int>(N) ? in[slot] : vals[slot - static_cast<int>(N)];
    };
    // Relies on the program having at least one step, as size() - 1 would wrap on an empty one;
    // trace returns no program with fewer than two.
    const size_t last = prog.steps.size() - 1;
    for (size_t i = 0; i <= last; ++i) {
      const FusedProgram::Step& st = prog.steps[i];
      float* dst = i == last ? r : vals[i];
      switch (st.kind) {
        case FusedProgram::Kind::unary:
          unary_tile<float>(st.unary, value(st.x), dst, n);
          break;
        case FusedProgram::Kind::binary:
          binary_tile<float>(st.binary, value(st.x), value(st.y), dst, n);
          break;
        case FusedProgram::Kind::cast:
          // Values are float32 between steps, so a cast is a copy whose effect comes from the
          // rounding to st.dtype below, or from the output store if it is the last step.
          std::copy(value(st.x), value(st.x) + n, dst);
          break;
      }
      // The last result is rounded by the output's store.
      if (i != last) round_tile(dst, n, st.dtype);
    }
  });
}

}  // namespace

void Fused::eval_cpu(const std::vector<array>& inputs, array& out) {
  // The input count is a template argument of run_tiles, so each supported count gets its own
  // instance. Raising FusedProgram::kMaxInputs needs matching cases here.
  switch (inputs.size()) {
    case 1:
      return run_program<1>(inputs, out, prog_);
    case 2:
      return run_program<2>(inputs, out, prog_);
    case 3:
      return run_program<3>(inputs, out, prog_);
    case 4:
      return run_program<4>(inputs, out, prog_);
    case 5:
      return run_program<5>(inputs, out, prog_);
    case 6:
      return run_program<6>(inputs, out, prog_);
    default:
      throw std::logic_error("[Fused] too many inputs");
  }
}

// Rebuilds the program as ordinary lazy nodes, without evaluating them. v starts with the leaves
// and grows by one array per step, so its indices are the same slots run_program uses. float32 is
// the compute type throughout, as in the fused kernel.
array replay(const FusedProgram& prog, const std::vector<array>& leaves) {
  std::vector<array> v(leaves);
  for (const FusedProgram::Step& st : prog.steps) {
    switch (st.kind) {
      case FusedProgram::Kind::unary:
        v.push_back(array(v[st.x].shape(), st.dtype,
                          std::make_shared<Unary>(to_stream({}), st.unary, float32), {v[st.x]}));
        break;
      case FusedProgram::Kind::binary:
        v.push_back(array(broadcast_shapes(v[st.x].shape(), v[st.y].shape()), st.dtype,
                          std::make_shared<Binary>(to_stream({}), st.binary, float32),
                          {v[st.x], v[st.y]}));
        break;
      case FusedProgram::Kind::cast:
        v.push_back(astype(v[st.x], st.dtype));
        break;
    }
  }
  return v.back();
}

std::vector<array> Fused::vjp(const std::vector<array>& primals,
                              const std::vector<array>& cotangents, const std::vector<int>& argnums,
                              const std::vector<array>&) {
  // The lambda takes its own copy of the program, so it does not depend on this primitive staying
  // alive. Gradients come from the replayed separate ops, so Fused needs no derivative rule of its
  // own.
  const FusedProgram prog = prog_;
  auto f = [prog](const std::vector<array>& in) { return std::vector<array>{replay(prog, in)}; };
  return vjp_composed(f, primals, cotangents, argnums);
}

}  // namespace detail

// --- op construction -----------------------------------------------------------------------

namespace {

using detail::BinaryOp;
using detail::UnaryOp;

// Half types are storage formats only; arithmetic on them is done in float32 and rounded at the
// store.
Dtype widen(Dtype d) { return detail::is_half(d) ? float32 : d; }

// Picks two dtypes: out is what the result stores and compute is what the kernel works in. exp of
// int32 uses float32 for both, exp of bfloat16 computes in float32 and stores bfloat16, and abs of
// complex64 computes in complex64 and stores float32.
array make_unary(const array& a, UnaryOp op, const char* name, StreamOrDevice s) {
  Dtype in = a.dtype();
  Dtype out = in, compute = widen(in);
  switch (op) {
    case UnaryOp::negative:
      if (in == bool_) detail::op_fail(name, "Not supported for bool, use logical_not instead.");
      break;
    case UnaryOp::square:
      break;
    case UnaryOp::abs:
      if (in == complex64) out = float32;
      break;
    case UnaryOp::logical_not:
      out = bool_;
      compute = bool_;
      break;
    case UnaryOp::isnan:
    case UnaryOp::isinf:
      if (in == complex64) detail::op_fail(name, "Not supported for complex64.");
      out = bool_;
      // float64 keeps its own type because a finite 1e300 would turn into infinity when loaded as
      // float32 and be reported as such.
      compute = in == float64 ? float64 : float32;
      break;
    default:
      if (in == complex64) detail::op_fail(name, "Not supported for complex64.");
      if (!detail::is_float(in)) out = float32;
      compute = out == float64 ? float64 : float32;
      break;
  }
  return array(a.shape(), out, std::make_shared<detail::Unary>(to_stream(s), op, compute), {a});
}

// Both operands are converted to the promoted type before the op, in the kernel and not as extra
// cast nodes. Shape errors and unsupported types are handled here, at construction, before any
// evaluation.
array make_binary(const array& a, const array& b, BinaryOp op, const char* name, StreamOrDevice s) {
  Shape shape = broadcast_shapes(a.shape(), b.shape());
  Dtype t = promote_types(a.dtype(), b.dtype());
  Dtype out = t, compute = widen(t);
  const bool cplx = t == complex64;
  switch (op) {
    case BinaryOp::add:
    case BinaryOp::multiply:
      break;
    case BinaryOp::subtract:
      if (t == bool_) detail::op_fail(name, "Not supported for bool, use logical ops instead.");
      break;
    case BinaryOp::divide:
      // Integer and bool division is true division: 7 / 2 in int32 gives the float32 value 3.5.
      if (!detail::is_float(t) && !cplx) out = compute = float32;
      break;
    case BinaryOp::maximum:
    case BinaryOp::minimum:
      if (cplx) detail::op_fail(name, "Not supported for complex64.");
      break;
    case BinaryOp::floor_divide:
    case BinaryOp::remainder:
    case BinaryOp::power:
      if (cplx || t == bool_) {
        detail::op_fail(name, "Not supported for " + dtype_name(t) + ".");
      }
      break;
    case BinaryOp::equal:
    case BinaryOp::not_equal:
      // Only the output changes to bool; compute stays the widened common type, so the operands
      // are compared as numbers.
      out = bool_;
      break;
    case BinaryOp::logical_and:
    case BinaryOp::logical_or:
      out = bool_;
      // Operands are loaded as bool, which reduces each to a truth value before they are combined.
      compute = bool_;
      break;
    default:  // ordered comparisons
      if (cplx) detail::op_fail(name, "Not supported for complex64.");
      out = bool_;
      break;
  }
  return array(std::move(shape), out, std::make_shared<detail::Binary>(to_stream(s), op, compute),
               {a, b});
}

}  // namespace

array add(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::add, "add", s);
}
array subtract(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::subtract, "subtract", s);
}
array multiply(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::multiply, "multiply", s);
}
array divide(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::divide, "divide", s);
}
array floor_divide(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::floor_divide, "floor_divide", s);
}
array remainder(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::remainder, "remainder", s);
}
array maximum(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::maximum, "maximum", s);
}
array minimum(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::minimum, "minimum", s);
}
array power(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::power, "power", s);
}
array equal(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::equal, "equal", s);
}
array not_equal(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::not_equal, "not_equal", s);
}
array less(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::less, "less", s);
}
array less_equal(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::less_equal, "less_equal", s);
}
array greater(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::greater, "greater", s);
}
array greater_equal(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::greater_equal, "greater_equal", s);
}
array logical_and(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::logical_and, "logical_and", s);
}
array logical_or(const array& a, const array& b, StreamOrDevice s) {
  return make_binary(a, b, BinaryOp::logical_or, "logical_or", s);
}

array negative(const array& a, StreamOrDevice s) {
  return make_unary(a, UnaryOp::negative, "negative", s);
}
array square(const array& a, StreamOrDevice s) {
  return make_unary(a, UnaryOp::square, "square", s);
}
array abs(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::abs, "abs", s); }
array sqrt(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::sqrt, "sqrt", s); }
array rsqrt(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::rsqrt, "rsqrt", s); }
array exp(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::exp, "exp", s); }
array log(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::log, "log", s); }
array log1p(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::log1p, "log1p", s); }
// Computes g * sigmoid(g) * u as one node when g and u share shape and dtype. Otherwise it builds
// the three separate ops, which handle broadcasting, promotion and the remaining dtypes; both
// routes round intermediates in the same places.
array silu_gate(const array& g, const array& u, StreamOrDevice s) {
  const Dtype dt = g.dtype();
  if (dt != u.dtype() || g.shape() != u.shape() ||
      (dt != float32 && dt != bfloat16 && dt != float16)) {
    return multiply(multiply(g, sigmoid(g, s), s), u, s);
  }
  return array(g.shape(), dt, std::make_shared<detail::SiluGate>(to_stream(s)), {g, u});
}

array sigmoid(const array& a, StreamOrDevice s) {
  return make_unary(a, UnaryOp::sigmoid, "sigmoid", s);
}
array tanh(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::tanh, "tanh", s); }
array erf(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::erf, "erf", s); }
array sin(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::sin, "sin", s); }
array cos(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::cos, "cos", s); }
array arccos(const array& a, StreamOrDevice s) {
  return make_unary(a, UnaryOp::arccos, "arccos", s);
}
array logical_not(const array& a, StreamOrDevice s) {
  return make_unary(a, UnaryOp::logical_not, "logical_not", s);
}
array isnan(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::isnan, "isnan", s); }
array isinf(const array& a, StreamOrDevice s) { return make_unary(a, UnaryOp::isinf, "isinf", s); }

// The lower bound is applied first, so the upper one wins when they cross: clipping 5 to a_min 10
// and a_max 3 gives 10 and then 3. Each bound takes part in broadcasting and promotion, so it can
// change the result's shape or dtype.
array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max,
           StreamOrDevice s) {
  if (!a_min && !a_max) detail::op_fail("clip", "At least one of a_min or a_max must be given.");
  array r = a;
  if (a_min) r = maximum(r, *a_min, s);
  if (a_max) r = minimum(r, *a_max, s);
  return r;
}

// The condition is cast to bool before Select sees it. Loaded directly in the compute type, a
// float64 condition of 1e-300 would become 0 in float32 and choose the wrong side. The condition
// takes part in the shape but not in the result dtype.
array where(const array& condition, const array& x, const array& y, StreamOrDevice s) {
  Shape shape = broadcast_shapes(broadcast_shapes(condition.shape(), x.shape()), y.shape());
  Dtype out = promote_types(x.dtype(), y.dtype());
  return array(std::move(shape), out, std::make_shared<detail::Select>(to_stream(s), widen(out)),
               {astype(condition, bool_, s), x, y});
}

array operator-(const array& a) { return negative(a); }
array operator!(const array& a) { return logical_not(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator%(const array& a, const array& b) { return remainder(a, b); }
// Yields an elementwise bool array, not a single truth value, so code that asks whether two
// handles are the same array compares id() instead.
array operator==(const array& a, const array& b) { return equal(a, b); }
array operator!=(const array& a, const array& b) { return not_equal(a, b); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }
// An overloaded && always evaluates both operands, so the right side is built even if the left is
// false; || below behaves the same way.
array operator&&(const array& a, const array& b) { return logical_and(a, b); }
array operator||(const array& a, const array& b) { return logical_or(a, b); }

namespace {

// The types a fused program may hold. float64 is left out because run_program computes in float32.
bool float_dtype(Dtype d) { return d == float32 || d == bfloat16 || d == float16; }

// The step that computes `a` in the program, or nullopt when `a` is a leaf: an input of the
// fused function, an evaluated array, or an operation other than a float unary or binary one
// (comparisons and logic left out) or a cast between float types.
std::optional<detail::FusedProgram::Step> fusable_step(const array& a) {
  using Step = detail::FusedProgram::Step;
  // An array that is already scheduled or evaluated counts as a leaf, so its value is read and not
  // computed a second time.
  if (!a.has_primitive() || a.status() != array::Status::unscheduled) return std::nullopt;
  if (!float_dtype(a.dtype())) return std::nullopt;
  for (const array& in : a.inputs()) {
    // An int32 operand, for instance, would need a conversion the program has no step for, so the
    // op that consumes it stays outside as a leaf.
    if (!float_dtype(in.dtype())) return std::nullopt;
  }
  const Primitive& p = a.primitive();
  Step st;
  // The step keeps its own dtype so run_program can round to it. The operand slots x and y are
  // filled in by trace.
  st.dtype = a.dtype();
  if (const auto* u = dynamic_cast<const detail::Unary*>(&p)) {
    switch (u->op()) {
      case UnaryOp::logical_not:
      case UnaryOp::isnan:
      case UnaryOp::isinf:
        return std::nullopt;
      default:
        break;
    }
    st.kind = detail::FusedProgram::Kind::unary;
    st.unary = u->op();
    return st;
  }
  if (const auto* b = dynamic_cast<const detail::Binary*>(&p)) {
    if (detail::is_comparison(b->op())) return std::nullopt;
    st.kind = detail::FusedProgram::Kind::binary;
    st.binary = b->op();
    return st;
  }
  if (dynamic_cast<const detail::AsType*>(&p) != nullptr) {
    st.kind = detail::FusedProgram::Kind::cast;
    return st;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// f(inputs) as a program over its leaves, or nullopt (with f's own result in `plain`) when it
// is not a chain worth fusing.
struct Traced {
  // The program's slots count through leaves first, so the order of leaves is part of the program
  // and must not change after tracing.
  detail::FusedProgram prog;
  std::vector<array> leaves;
  Shape shape;
  Dtype dtype = float32;
};

// Calls f once to build its lazy graph, then walks back from the result and collects fusable nodes
// as steps. plain is assigned before any return, so a caller that gets nullopt can use it without
// calling f again.
std::optional<Traced> trace(const std::function<array(const std::vector<array>&)>& f,
                            const std::vector<array>& inputs, array& plain) {
  using Program = detail::FusedProgram;
  array r = f(inputs);
  plain = r;
  // Inputs stop the walk even when they are unevaluated results of fusable ops; otherwise the
  // program would reach into the graph that led to them.
  std::unordered_set<std::uintptr_t> given;
  for (const array& in : inputs) given.insert(in.id());
  // Slots: leaves first, then steps in an order where every operand comes before its use.
  std::vector<array> leaves;
  std::vector<Program::Step> steps;
  std::unordered_map<std::uintptr_t, int> slot_of;  // leaf index, or kStepBase + step index
  // The number of leaves is known only when the walk ends, so steps get provisional numbers from 1
  // << 20 and are renumbered after it.
  constexpr int kStepBase = 1 << 20;
  // Depth first, operands before the node; the graph of one fused function is small.
  std::function<int(const array&)> visit = [&](const array& a) -> int {
    // A node reached twice reuses its slot, so a shared subexpression becomes a single step and a
    // repeated leaf a single input.
    auto it = slot_of.find(a.id());
    if (it != slot_of.end()) return it->second;
    std::optional<Program::Step> st;
    if (!given.contains(a.id())) st = fusable_step(a);
    int slot;
    if (!st) {
      slot = static_cast<int>(leaves.size());
      leaves.push_back(a);
    } else {
      const std::vector<array>& ins = a.inputs();
      // Operands are visited before this node is appended, which gives the order run_program
      // needs. The slot is taken only afterwards, because the visits may add steps of their own.
      st->x = visit(ins[0]);
      if (st->kind == Program::Kind::binary) st->y = visit(ins[1]);
      slot = kStepBase + static_cast<int>(steps.size());
      steps.push_back(*st);
    }
    slot_of.emplace(a.id(), slot);
    return slot;
  };
  visit(r);
  // A single op is left as it is; so is a chain too long for the fused kernel's buffers.
  if (steps.size() < 2 || steps.size() > Program::kMaxSteps ||
      leaves.size() > Program::kMaxInputs) {
    return std::nullopt;
  }
  Traced t;
  const int nl = static_cast<int>(leaves.size());
  // With 2 leaves, provisional slot (1 << 20) + 1 becomes 3, the second step. Leaf slots stay as
  // they are.
  auto renumber = [nl](int slot) { return slot >= kStepBase ? nl + (slot - kStepBase) : slot; };
  for (Program::Step& st : steps) {
    st.x = renumber(st.x);
    // Unary and cast steps have one operand; -1 marks y as unused.
    st.y = st.kind == Program::Kind::binary ? renumber(st.y) : -1;
    t.prog.steps.push_back(st);
  }
  t.leaves = std::move(leaves);
  t.shape = r.shape();
  t.dtype = r.dtype();
  return t;
}

array fused_node(Traced t, StreamOrDevice s) {
  return array(std::move(t.shape), t.dtype,
               std::make_shared<detail::Fused>(to_stream(s), std::move(t.prog)),
               std::move(t.leaves));
}

}  // namespace

// Traces f on every call, so f may build a different graph each time; ElementwiseFn is the caching
// counterpart.
array fuse_elementwise(const std::function<array(const std::vector<array>&)>& f,
                       const std::vector<array>& inputs, StreamOrDevice s) {
  // Only a starting value for the reference; trace replaces it with f's result.
  array plain = inputs.empty() ? array(0.0f) : inputs.front();
  std::optional<Traced> t = trace(f, inputs, plain);
  return t ? fused_node(std::move(*t), s) : plain;
}

// A traced program for one signature of inputs: each leaf an input (its index) or a constant
// the function made (kept here).
struct ElementwiseFn::Cache {
  struct Entry {
    Traced traced;
    std::vector<int> input_of;  // per leaf: the input it is, or -1 for a constant
  };
  // Guards entries and is held for lookup and insertion, but not while f is traced.
  std::mutex mu;
  std::map<std::vector<int64_t>, Entry> entries;
};

// The cache sits behind a pointer, which lets the const call operator fill it.
ElementwiseFn::ElementwiseFn(Fn f) : f_(std::move(f)), cache_(std::make_shared<Cache>()) {}

// On a hit f is not called: the stored program is joined to the new inputs. f must therefore
// depend only on the dtypes and shapes of its inputs; values it captures are fixed by the call
// that was cached. The stream is not part of the key because it is applied afresh to each node.
array ElementwiseFn::operator()(const std::vector<array>& inputs, StreamOrDevice s) const {
  // Entries are kept for a bounded number of signatures (a prompt's length is one of them).
  constexpr size_t kMaxEntries = 64;
  // Each input adds its dtype code, its rank and its dimensions, so a float32 array of shape {2,3}
  // adds 10, 2, 2, 3. The rank marks where one input's numbers end, so different lists of shapes
  // cannot produce the same key.
  std::vector<int64_t> key;
  for (const array& in : inputs) {
    key.push_back(static_cast<int64_t>(in.dtype().val));
    key.push_back(in.ndim());
    for (int32_t d : in.shape()) key.push_back(d);
  }
  {
    std::lock_guard lk(cache_->mu);
    auto it = cache_->entries.find(key);
    if (it != cache_->entries.end()) {
      const Cache::Entry& e = it->second;
      // Works on a copy: the cached entry keeps its placeholders, and it may be dropped by another
      // thread once the lock is released.
      Traced t = e.traced;
      for (size_t j = 0; j < t.leaves.size(); ++j) {
        if (e.input_of[j] >= 0) t.leaves[j] = inputs[static_cast<size_t>(e.input_of[j])];
      }
      return fused_node(std::move(t), s);
    }
  }
  array plain = inputs.empty() ? array(0.0f) : inputs.front();
  // Runs without the lock, so f may take long or call this same object again. Two threads can
  // trace the same signature at once; each uses its own result and the later insertion replaces
  // the earlier.
  std::optional<Traced> t = trace(f_, inputs, plain);
  // Nothing is stored when f does not fuse, so f runs again at the next call with the same
  // signature.
  if (!t) return plain;
  // Only a program whose leaves are the inputs or constants made and evaluated by f is kept:
  // any other leaf could differ from call to call.
  Cache::Entry e;
  // Inputs that are one array here could be two at the next call: such a trace is not kept.
  std::unordered_set<std::uintptr_t> distinct;
  for (const array& in : inputs) distinct.insert(in.id());
  // If a + b is first called with the same array twice, the trace has one leaf for both operands.
  // Reusing it for two different arrays would add one of them to itself.
  bool keep = distinct.size() == inputs.size();
  for (const array& leaf : t->leaves) {
    int index = -1;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (inputs[i].id() == leaf.id()) index = static_cast<int>(i);
    }
    // A comparison made from an input inside f is such a leaf: it still has a primitive, and
    // caching it would freeze the first call's values into every later result.
    if (index < 0 && (leaf.has_primitive() || leaf.status() != array::Status::evaluated)) {
      keep = false;
    }
    e.input_of.push_back(index);
  }
  if (keep) {
    // A copy, because t still holds the real inputs needed for this call's own node.
    e.traced = *t;
    for (size_t j = 0; j < e.traced.leaves.size(); ++j) {
      // The entry holds constants only: an input is taken from each call.
      if (e.input_of[j] >= 0) e.traced.leaves[j] = array(0.0f);
    }
    std::lock_guard lk(cache_->mu);
    // When 64 signatures are held, all of them are dropped at once, and those still in use are
    // traced again at their next call.
    if (cache_->entries.size() >= kMaxEntries) cache_->entries.clear();
    cache_->entries.insert_or_assign(std::move(key), std::move(e));
  }
  return fused_node(std::move(*t), s);
}

}  // namespace tensor
