// Helpers shared by the tensor tests: fixture loading and element read-back.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "testkit/temp_home.h"

namespace tensor::testing {

inline nlohmann::json fixture(const std::string& name) {
  return nlohmann::json::parse(
      testkit::read_file(testkit::source_dir() / "tensor" / "testdata" / name));
}

inline Dtype dtype_named(const std::string& n) {
  for (uint32_t c = 0; c < kNumDtypes; ++c) {
    if (dtype_name(dtype_from_code(c)) == n) return dtype_from_code(c);
  }
  throw std::invalid_argument("unknown dtype " + n);
}

inline std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Elements in row-major order, converted to double (evaluates).
inline std::vector<double> values(array a) {
  array c = astype(contiguous(a), float64);
  c.eval();
  const double* p = c.data<double>();
  return std::vector<double>(p, p + c.size());
}

// Bytes of the row-major elements (evaluates).
inline std::vector<uint8_t> bytes_of(array a) {
  array c = contiguous(a);
  c.eval();
  const uint8_t* p = c.data<uint8_t>();
  return std::vector<uint8_t>(p, p + c.nbytes());
}

// The same dtype, shape and bytes of the row-major elements (evaluates).
inline void expect_same_bits(const array& got, const array& want) {
  EXPECT_EQ(got.dtype(), want.dtype());
  EXPECT_EQ(got.shape(), want.shape());
  EXPECT_EQ(bytes_of(got), bytes_of(want));
}

}  // namespace tensor::testing
