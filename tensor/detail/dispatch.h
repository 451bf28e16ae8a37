// Maps a runtime Dtype to its host type for kernels: dispatch(dt, [&]<typename T>() {...}).
#pragma once

#include <stdexcept>

#include "tensor/dtype.h"

namespace tensor::detail {

template <typename F>
decltype(auto) dispatch(Dtype dt, F&& f) {
  switch (dt.val) {
    case Dtype::Val::bool_:
      return f.template operator()<bool>();
    case Dtype::Val::uint8:
      return f.template operator()<uint8_t>();
    case Dtype::Val::uint16:
      return f.template operator()<uint16_t>();
    case Dtype::Val::uint32:
      return f.template operator()<uint32_t>();
    case Dtype::Val::uint64:
      return f.template operator()<uint64_t>();
    case Dtype::Val::int8:
      return f.template operator()<int8_t>();
    case Dtype::Val::int16:
      return f.template operator()<int16_t>();
    case Dtype::Val::int32:
      return f.template operator()<int32_t>();
    case Dtype::Val::int64:
      return f.template operator()<int64_t>();
    case Dtype::Val::float16:
      return f.template operator()<float16_t>();
    case Dtype::Val::float32:
      return f.template operator()<float>();
    case Dtype::Val::float64:
      return f.template operator()<double>();
    case Dtype::Val::bfloat16:
      return f.template operator()<bfloat16_t>();
    case Dtype::Val::complex64:
      return f.template operator()<complex64_t>();
  }
  throw std::logic_error("[dispatch] bad dtype");
}

// Element conversion with the framework's rules: float to integer truncates (NaN gives 0 and
// out-of-range values saturate, where C++ leaves the result undefined), anything to bool is
// "not zero", complex to real keeps the real part, half types go through float.
template <typename Out, typename In>
inline Out convert_value(In v) {
  if constexpr (std::is_same_v<In, Out>) {
    return v;
  } else if constexpr (std::is_same_v<In, float16_t> || std::is_same_v<In, bfloat16_t>) {
    return convert_value<Out>(static_cast<float>(v));
  } else if constexpr (std::is_same_v<In, complex64_t>) {
    if constexpr (std::is_same_v<Out, bool>) {
      return v.real() != 0 || v.imag() != 0;
    } else {
      return convert_value<Out>(v.real());
    }
  } else if constexpr (std::is_same_v<Out, bool>) {
    return v != In(0);
  } else if constexpr (std::is_same_v<Out, complex64_t>) {
    return complex64_t(static_cast<float>(v), 0.0f);
  } else if constexpr (std::is_same_v<Out, float16_t> || std::is_same_v<Out, bfloat16_t>) {
    if constexpr (std::is_same_v<In, double>) {
      return Out(v);
    } else {
      return Out(static_cast<float>(v));
    }
  } else if constexpr (std::is_integral_v<Out> && std::is_floating_point_v<In>) {
    if (!(v == v)) return Out(0);
    constexpr double lo = static_cast<double>(std::numeric_limits<Out>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Out>::max());
    double d = static_cast<double>(v);
    if (d <= lo) return std::numeric_limits<Out>::min();
    if (d >= hi) return std::numeric_limits<Out>::max();
    return static_cast<Out>(d);
  } else {
    return static_cast<Out>(v);
  }
}

}  // namespace tensor::detail
