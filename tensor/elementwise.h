// Elementwise operations with numpy broadcasting over contiguous and strided inputs, and the
// C++ operators. Scalars on either side of an operator are typed: `x * 0.5f` is float32 math.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

// --- binary arithmetic (result dtype: promote_types of the operands) ---
array add(const array& a, const array& b, StreamOrDevice s = {});
array subtract(const array& a, const array& b, StreamOrDevice s = {});
array multiply(const array& a, const array& b, StreamOrDevice s = {});
// True division: integer operands give float32.
array divide(const array& a, const array& b, StreamOrDevice s = {});
// Rounds the quotient toward negative infinity. Integer division by zero gives 0.
array floor_divide(const array& a, const array& b, StreamOrDevice s = {});
// The remainder takes the sign of the divisor. Integer remainder by zero gives 0.
array remainder(const array& a, const array& b, StreamOrDevice s = {});
// NaN wins in both.
array maximum(const array& a, const array& b, StreamOrDevice s = {});
array minimum(const array& a, const array& b, StreamOrDevice s = {});
array power(const array& a, const array& b, StreamOrDevice s = {});

// --- unary ---
array negative(const array& a, StreamOrDevice s = {});
array square(const array& a, StreamOrDevice s = {});
// abs of complex64 is its float32 magnitude.
array abs(const array& a, StreamOrDevice s = {});
// The math functions give float32 for integer and bool inputs.
array sqrt(const array& a, StreamOrDevice s = {});
array rsqrt(const array& a, StreamOrDevice s = {});
array exp(const array& a, StreamOrDevice s = {});
array log(const array& a, StreamOrDevice s = {});
array log1p(const array& a, StreamOrDevice s = {});
array sigmoid(const array& a, StreamOrDevice s = {});
// multiply(multiply(g, sigmoid(g)), u), the gate of a gated MLP, with the same bits in one
// pass (one node) when g and u are floats of one dtype and shape.
array silu_gate(const array& g, const array& u, StreamOrDevice s = {});
array tanh(const array& a, StreamOrDevice s = {});
// f(inputs) as one node when the graph f builds over them is a chain of float unary and binary
// ops and casts (with at most a few other leaves, such as constants): the same operations per
// element in the same order, each result rounded to its dtype as the separate op stores it, so
// the same bits. Otherwise f's own graph.
array fuse_elementwise(const std::function<array(const std::vector<array>&)>& f,
                       const std::vector<array>& inputs, StreamOrDevice s = {});
// fuse_elementwise of one function, its program traced once per signature of the inputs
// (dtypes and shapes): a later call of the same signature makes the fused node alone, without
// building the function's graph first. A program reading anything but the inputs and
// constants the function makes is traced at every call.
class ElementwiseFn {
 public:
  using Fn = std::function<array(const std::vector<array>&)>;
  explicit ElementwiseFn(Fn f);
  array operator()(const std::vector<array>& inputs, StreamOrDevice s = {}) const;

 private:
  struct Cache;
  Fn f_;
  std::shared_ptr<Cache> cache_;
};
array erf(const array& a, StreamOrDevice s = {});
array sin(const array& a, StreamOrDevice s = {});
array cos(const array& a, StreamOrDevice s = {});
array arccos(const array& a, StreamOrDevice s = {});

// Either bound may be absent; the result dtype promotes over the operands given.
array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max,
           StreamOrDevice s = {});
// condition ? x : y, all three broadcast together.
array where(const array& condition, const array& x, const array& y, StreamOrDevice s = {});

// --- comparisons and logic (bool results) ---
array equal(const array& a, const array& b, StreamOrDevice s = {});
array not_equal(const array& a, const array& b, StreamOrDevice s = {});
array less(const array& a, const array& b, StreamOrDevice s = {});
array less_equal(const array& a, const array& b, StreamOrDevice s = {});
array greater(const array& a, const array& b, StreamOrDevice s = {});
array greater_equal(const array& a, const array& b, StreamOrDevice s = {});
array logical_not(const array& a, StreamOrDevice s = {});
array logical_and(const array& a, const array& b, StreamOrDevice s = {});
array logical_or(const array& a, const array& b, StreamOrDevice s = {});
array isnan(const array& a, StreamOrDevice s = {});
array isinf(const array& a, StreamOrDevice s = {});

// --- operators ---
array operator-(const array& a);
array operator!(const array& a);

#define TENSOR_BINARY_OPERATOR(OP, FN)               \
  array operator OP(const array& a, const array& b); \
  template <HostScalar T>                            \
  array operator OP(const array& a, T b) {           \
    return FN(a, array(b));                          \
  }                                                  \
  template <HostScalar T>                            \
  array operator OP(T a, const array& b) {           \
    return FN(array(a), b);                          \
  }

TENSOR_BINARY_OPERATOR(+, add)
TENSOR_BINARY_OPERATOR(-, subtract)
TENSOR_BINARY_OPERATOR(*, multiply)
TENSOR_BINARY_OPERATOR(/, divide)
TENSOR_BINARY_OPERATOR(%, remainder)
TENSOR_BINARY_OPERATOR(==, equal)
TENSOR_BINARY_OPERATOR(!=, not_equal)
TENSOR_BINARY_OPERATOR(<, less)
TENSOR_BINARY_OPERATOR(<=, less_equal)
TENSOR_BINARY_OPERATOR(>, greater)
TENSOR_BINARY_OPERATOR(>=, greater_equal)
TENSOR_BINARY_OPERATOR(&&, logical_and)
TENSOR_BINARY_OPERATOR(||, logical_or)

#undef TENSOR_BINARY_OPERATOR

}  // namespace tensor
