// Element types of the array framework: codes, sizes, host types, promotion and categories.
// The enum order is persisted (attention page files store it), so never reorder it.
#pragma once

#include <bit>
#include <complex>
#include <cstdint>
#include <string>
#include <type_traits>

namespace tensor {

// Pairs an element type's code with its size in bytes, and maps between these runtime tags and C++
// host types. A Dtype converts implicitly to its Val, so it can be switched on, and equality
// compares the codes and ignores the sizes. TypeToDtype and HostDtype lead from a C++ type to a
// tag and give different answers only for double. The two 16-bit float types hold raw bit patterns
// and convert through the functions in detail, so arithmetic on them happens in float after the
// implicit conversion.
struct Dtype {
  enum class Val : uint8_t {
    bool_,
    uint8,
    uint16,
    uint32,
    uint64,
    int8,
    int16,
    int32,
    int64,
    float16,
    float32,
    float64,
    bfloat16,
    complex64,
  };
  enum class Category {
    complexfloating,
    floating,
    inexact,
    signedinteger,
    unsignedinteger,
    integer,
    number,
    generic,
  };

  Val val;
  uint8_t size;

  constexpr Dtype(Val v, uint8_t s) : val(v), size(s) {}
  constexpr operator Val() const { return val; }
  friend constexpr bool operator==(Dtype a, Dtype b) { return a.val == b.val; }
};

inline constexpr Dtype bool_{Dtype::Val::bool_, 1};
inline constexpr Dtype uint8{Dtype::Val::uint8, 1};
inline constexpr Dtype uint16{Dtype::Val::uint16, 2};
inline constexpr Dtype uint32{Dtype::Val::uint32, 4};
inline constexpr Dtype uint64{Dtype::Val::uint64, 8};
inline constexpr Dtype int8{Dtype::Val::int8, 1};
inline constexpr Dtype int16{Dtype::Val::int16, 2};
inline constexpr Dtype int32{Dtype::Val::int32, 4};
inline constexpr Dtype int64{Dtype::Val::int64, 8};
inline constexpr Dtype float16{Dtype::Val::float16, 2};
inline constexpr Dtype float32{Dtype::Val::float32, 4};
inline constexpr Dtype float64{Dtype::Val::float64, 8};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16, 2};
inline constexpr Dtype complex64{Dtype::Val::complex64, 8};

// Must equal the number of Val entries, whose codes run from 0 to 13.
inline constexpr int kNumDtypes = 14;

inline constexpr Dtype::Category complexfloating = Dtype::Category::complexfloating;
inline constexpr Dtype::Category floating = Dtype::Category::floating;
inline constexpr Dtype::Category inexact = Dtype::Category::inexact;
inline constexpr Dtype::Category signedinteger = Dtype::Category::signedinteger;
inline constexpr Dtype::Category unsignedinteger = Dtype::Category::unsignedinteger;
inline constexpr Dtype::Category integer = Dtype::Category::integer;
inline constexpr Dtype::Category number = Dtype::Category::number;
inline constexpr Dtype::Category generic = Dtype::Category::generic;

inline constexpr uint8_t size_of(Dtype t) { return t.size; }
// The dtype with the given enum code; throws std::invalid_argument for codes outside 0..13.
Dtype dtype_from_code(uint32_t code);
// "float32", "bfloat16", ...
std::string dtype_name(Dtype t);

// The tests expect the same answer for either argument order, and float32 for float16 with
// bfloat16, since neither half type can hold all values of the other.
Dtype promote_types(Dtype a, Dtype b);
bool issubdtype(Dtype a, Dtype b);
bool issubdtype(Dtype a, Dtype::Category c);
bool issubdtype(Dtype::Category a, Dtype b);
bool issubdtype(Dtype::Category a, Dtype::Category b);

// --- host types for the half-width floats ----------------------------------------------------
// Conversions round to nearest even and keep NaN a (quiet) NaN.
namespace detail {

// With the sign removed, the input is sorted by magnitude: NaN and infinity, overflow, subnormal
// or zero results, then normal results. Integer comparison of the bits works because nonnegative
// floats order the same way as their patterns.
inline constexpr uint16_t f32_to_f16_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t a = x & 0x7fffffffu;
  if (a >= 0x7f800000u) {
    // 0x7e00 sets the quiet bit along with the full exponent, so a NaN whose kept payload bits are
    // all zero does not turn into infinity.
    if (a > 0x7f800000u) return static_cast<uint16_t>(sign | 0x7e00u | ((a >> 13) & 0x3ffu));
    return static_cast<uint16_t>(sign | 0x7c00u);
  }
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536. The tie goes to the
  // even side, which is infinity.
  if (a >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
  if (a < 0x38800000u) {
    // 0x33000000 is 2^-25, half of the smallest subnormal; anything below it rounds to a signed
    // zero.
    if (a < 0x33000000u) return static_cast<uint16_t>(sign);
    uint32_t e = a >> 23;
    uint32_t m = (a & 0x7fffffu) | 0x800000u;
    // The value is m * 2^(e-150), so shifting m right by 126 - e counts it in units of 2^-24. For
    // 1.5 * 2^-24, e is 103 and s is 23: r is 1, the remainder is exactly half, and the odd r goes
    // up to 2. A carry to 0x400 is already the encoding of the smallest normal half.
    uint32_t s = 126 - e;
    uint32_t r = m >> s;
    uint32_t rem = m & ((1u << s) - 1);
    uint32_t half = 1u << (s - 1);
    if (rem > half || (rem == half && (r & 1u))) ++r;
    return static_cast<uint16_t>(sign | r);
  }
  // Subtracting 112 << 23 moves the exponent bias from 127 to 15: 1.0f is 0x3f800000, becomes
  // 0x07800000 and shifts down to 0x3c00. Adding 0xfff plus the lowest kept bit makes a tie carry
  // only when that bit is set, and a carry out of the fraction correctly raises the exponent.
  uint32_t r = a - 0x38000000u;
  return static_cast<uint16_t>(sign | ((r + 0xfffu + ((r >> 13) & 1u)) >> 13));
}

// Rounds a double straight to half precision (no detour through float, which could round twice).
inline constexpr uint16_t f64_to_f16_bits(double d) {
  // 1 + 2^-11 + 2^-40 lies just above a midpoint and gives 0x3c01 here. A float in between would
  // drop the last term, leave an exact tie and end at 0x3c00.
  uint64_t x = std::bit_cast<uint64_t>(d);
  uint16_t sign = static_cast<uint16_t>((x >> 48) & 0x8000u);
  uint64_t a = x & 0x7fffffffffffffffull;
  if (a >= 0x7ff0000000000000ull) {
    if (a > 0x7ff0000000000000ull) {
      return static_cast<uint16_t>(sign | 0x7e00u | ((a >> 42) & 0x3ffu));
    }
    return static_cast<uint16_t>(sign | 0x7c00u);
  }
  if (a >= 0x40effe0000000000ull) return static_cast<uint16_t>(sign | 0x7c00u);  // >= 65520
  int e = static_cast<int>(a >> 52);
  uint64_t m = (a & 0xfffffffffffffull) | 0x10000000000000ull;
  if (e < 1009) {              // below 2^-14: subnormal half or zero
    if (e < 998) return sign;  // below 2^-25
    // value = m * 2^(e-1075); in units of 2^-24: m * 2^(e-1051)
    uint32_t s = static_cast<uint32_t>(1051 - e);
    // s runs from 43 to 53 on this branch, so the shifts stay within 64 bits. At exactly 2^-25, r
    // is 0 and the tie leaves it at zero.
    uint64_t r = m >> s;
    uint64_t rem = m & ((1ull << s) - 1);
    uint64_t half = 1ull << (s - 1);
    if (rem > half || (rem == half && (r & 1u))) ++r;
    return static_cast<uint16_t>(sign | r);
  }
  uint64_t r = a - (static_cast<uint64_t>(1023 - 15) << 52);
  // The float version's tie rule, with 52 - 10 = 42 dropped bits and 2^41 - 1 as the added bias.
  uint64_t res = (r + 0x1ffffffffffull + ((r >> 42) & 1u)) >> 42;
  return static_cast<uint16_t>(sign | res);
}

inline constexpr float f16_bits_to_f32(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1fu;
  uint32_t m = h & 0x3ffu;
  uint32_t bits;
  if (e == 0x1f) {
    bits = sign | 0x7f800000u | (m << 13);
  } else if (e != 0) {
    bits = sign | ((e + 112) << 23) | (m << 13);
  } else if (m == 0) {
    bits = sign;
  } else {
    // A subnormal has no implicit leading one, so the fraction moves up until bit 10 is set, and
    // each step lowers the exponent by one. Pattern 0x0001 takes 10 steps and gets exponent 103,
    // which is 2^-24. The loop ends because m is nonzero here.
    int shift = 0;
    while ((m & 0x400u) == 0) {
      m <<= 1;
      ++shift;
    }
    m &= 0x3ffu;
    bits = sign | (static_cast<uint32_t>(113 - shift) << 23) | (m << 13);
  }
  return std::bit_cast<float>(bits);
}

inline constexpr uint16_t f32_to_bf16_bits(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  // NaNs must skip the rounding below, where a carry could destroy them: 0x7fffffff would come out
  // as 0x8000, negative zero. Setting 0x40 also keeps the fraction nonzero when the payload sat
  // only in the dropped bits.
  if ((x & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((x >> 16) | 0x40u);
  // The largest finite float, 0x7f7fffff, carries into the exponent and becomes 0x7f80, infinity.
  return static_cast<uint16_t>((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
}

inline constexpr float bf16_bits_to_f32(uint16_t b) {
  return std::bit_cast<float>(static_cast<uint32_t>(b) << 16);
}

}  // namespace detail

struct float16_t {
  uint16_t bits = 0;
  constexpr float16_t() = default;
  constexpr explicit float16_t(float f) : bits(detail::f32_to_f16_bits(f)) {}
  constexpr explicit float16_t(double d) : bits(detail::f64_to_f16_bits(d)) {}
  constexpr operator float() const { return detail::f16_bits_to_f32(bits); }
  static constexpr float16_t from_bits(uint16_t b) {
    float16_t h;
    h.bits = b;
    return h;
  }
};

struct bfloat16_t {
  uint16_t bits = 0;
  constexpr bfloat16_t() = default;
  constexpr explicit bfloat16_t(float f) : bits(detail::f32_to_bf16_bits(f)) {}
  constexpr explicit bfloat16_t(double d) : bfloat16_t(static_cast<float>(d)) {}
  constexpr operator float() const { return detail::bf16_bits_to_f32(bits); }
  static constexpr bfloat16_t from_bits(uint16_t b) {
    bfloat16_t h;
    h.bits = b;
    return h;
  }
};

using complex64_t = std::complex<float>;

// Declared without a body, so a host type that has no specialization below makes HostScalar false.
template <typename T>
struct TypeToDtype;
template <>
struct TypeToDtype<bool> {
  static constexpr Dtype value = bool_;
};
template <>
struct TypeToDtype<uint8_t> {
  static constexpr Dtype value = uint8;
};
template <>
struct TypeToDtype<uint16_t> {
  static constexpr Dtype value = uint16;
};
template <>
struct TypeToDtype<uint32_t> {
  static constexpr Dtype value = uint32;
};
template <>
struct TypeToDtype<uint64_t> {
  static constexpr Dtype value = uint64;
};
template <>
struct TypeToDtype<int8_t> {
  static constexpr Dtype value = int8;
};
template <>
struct TypeToDtype<int16_t> {
  static constexpr Dtype value = int16;
};
template <>
struct TypeToDtype<int32_t> {
  static constexpr Dtype value = int32;
};
template <>
struct TypeToDtype<int64_t> {
  static constexpr Dtype value = int64;
};
template <>
struct TypeToDtype<float16_t> {
  static constexpr Dtype value = float16;
};
template <>
struct TypeToDtype<float> {
  static constexpr Dtype value = float32;
};
// A plain double literal builds a float32 array, as the rest of a float32 graph expects;
// ask for float64 explicitly.
template <>
struct TypeToDtype<double> {
  static constexpr Dtype value = float32;
};
template <>
struct TypeToDtype<bfloat16_t> {
  static constexpr Dtype value = bfloat16;
};
template <>
struct TypeToDtype<complex64_t> {
  static constexpr Dtype value = complex64;
};
// `long` and `long long` are distinct types from int64_t on some platforms.
template <>
struct TypeToDtype<long long> {
  static constexpr Dtype value = int64;
};
template <>
struct TypeToDtype<unsigned long long> {
  static constexpr Dtype value = uint64;
};

// The dtype that matches a host type's storage (double is float64 here).
template <typename T>
struct HostDtype {
  static constexpr Dtype value = TypeToDtype<T>::value;
};
// Kernels compare this tag with an array's dtype to decide whether its memory can be used as T
// directly. With float32 here they would treat four-byte elements as doubles.
template <>
struct HostDtype<double> {
  static constexpr Dtype value = float64;
};

template <typename T>
concept HostScalar = requires {
  TypeToDtype<std::remove_cvref_t<T>>::value;
};

}  // namespace tensor
