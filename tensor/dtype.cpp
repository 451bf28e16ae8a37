// Dtype names, codes, promotion and the category lattice.
#include "tensor/dtype.h"

#include <stdexcept>
#include <string>

namespace tensor {
namespace {

// Sorts dtypes into five kinds, and both promotion and the category tests work from that sorting.
// promote_types settles equal types, bool, complex and float in that order before it compares
// integer widths. The issubdtype overloads map a dtype to its category and then look for that
// category's ancestors in a fixed lattice.
enum class Kind { b, u, i, f, c };

Kind kind_of(Dtype t) {
  switch (t.val) {
    case Dtype::Val::bool_:
      return Kind::b;
    case Dtype::Val::uint8:
    case Dtype::Val::uint16:
    case Dtype::Val::uint32:
    case Dtype::Val::uint64:
      return Kind::u;
    case Dtype::Val::int8:
    case Dtype::Val::int16:
    case Dtype::Val::int32:
    case Dtype::Val::int64:
      return Kind::i;
    case Dtype::Val::float16:
    case Dtype::Val::float32:
    case Dtype::Val::float64:
    case Dtype::Val::bfloat16:
      return Kind::f;
    case Dtype::Val::complex64:
      return Kind::c;
  }
  return Kind::b;
}

// Any size other than 1, 2 or 4 gives int64, so a doubled uint64 size of 16 is capped there.
Dtype signed_of_size(int bytes) {
  switch (bytes) {
    case 1:
      return int8;
    case 2:
      return int16;
    case 4:
      return int32;
    default:
      return int64;
  }
}

Dtype::Category category_of(Dtype t) {
  switch (kind_of(t)) {
    case Kind::b:
      // Bool sits directly under generic, so it doesn't count as a number or an integer.
      return Dtype::Category::generic;
    case Kind::u:
      return Dtype::Category::unsignedinteger;
    case Kind::i:
      return Dtype::Category::signedinteger;
    case Kind::f:
      return Dtype::Category::floating;
    case Kind::c:
      return Dtype::Category::complexfloating;
  }
  return Dtype::Category::generic;
}

}  // namespace

Dtype dtype_from_code(uint32_t code) {
  // A code is a position in this table, so reordering entries changes what existing codes mean.
  static constexpr Dtype kAll[kNumDtypes] = {bool_,   uint8,   uint16,   uint32,   uint64,
                                             int8,    int16,   int32,    int64,    float16,
                                             float32, float64, bfloat16, complex64};
  if (code >= static_cast<uint32_t>(kNumDtypes)) {
    throw std::invalid_argument("[dtype_from_code] Unknown dtype code " + std::to_string(code) +
                                ".");
  }
  return kAll[code];
}

std::string dtype_name(Dtype t) {
  // Indexed by the enum's value, so the order must follow Dtype::Val.
  static const char* const kNames[kNumDtypes] = {
      "bool",  "uint8", "uint16",  "uint32",  "uint64",  "int8",     "int16",
      "int32", "int64", "float16", "float32", "float64", "bfloat16", "complex64"};
  return kNames[static_cast<int>(t.val)];
}

Dtype promote_types(Dtype a, Dtype b) {
  if (a == b) return a;
  Kind ka = kind_of(a), kb = kind_of(b);
  // Bool gives way to whatever the other type is; two bools have already returned above.
  if (ka == Kind::b) return b;
  if (kb == Kind::b) return a;
  // Complex wins over every other kind, float64 included.
  if (ka == Kind::c || kb == Kind::c) return complex64;
  if (ka == Kind::f && kb == Kind::f) {
    // The two 16-bit formats have no common 16-bit superset.
    if (a.size == 2 && b.size == 2) return float32;
    // float32 with bfloat16 gives float32, and float16 with float64 gives float64.
    return a.size >= b.size ? a : b;
  }
  // For example, int64 with float16 gives float16.
  if (ka == Kind::f) return a;  // integer + float: the float type, whatever its width
  if (kb == Kind::f) return b;
  if (ka == kb) return a.size >= b.size ? a : b;
  // One unsigned, one signed: the signed one if it can hold every unsigned value, else the next
  // wider signed type (int64 for uint64, which has no wider signed partner).
  Dtype u = ka == Kind::u ? a : b;
  Dtype s = ka == Kind::u ? b : a;
  // uint8 with int32 stops here and gives int32.
  if (s.size > u.size) return s;
  // uint8 with int8 doubles 1 byte to 2 and gives int16; uint32 with int16 gives int64.
  return signed_of_size(u.size * 2);
}

bool issubdtype(Dtype a, Dtype b) { return a == b; }

bool issubdtype(Dtype::Category a, Dtype::Category b) {
  // Each category is a subtype of itself, which is why generic can return false below.
  if (a == b) return true;
  using C = Dtype::Category;
  switch (a) {
    case C::complexfloating:
    case C::floating:
      return b == C::inexact || b == C::number || b == C::generic;
    case C::inexact:
    case C::integer:
      return b == C::number || b == C::generic;
    case C::signedinteger:
    case C::unsignedinteger:
      return b == C::integer || b == C::number || b == C::generic;
    case C::number:
      return b == C::generic;
    case C::generic:
      return false;
  }
  return false;
}

bool issubdtype(Dtype a, Dtype::Category c) { return issubdtype(category_of(a), c); }

bool issubdtype(Dtype::Category, Dtype) { return false; }

}  // namespace tensor
