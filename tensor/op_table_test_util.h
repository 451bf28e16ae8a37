// Reads the numpy reference tables of the op tests: inputs (with their strided views) and
// expected values, compared within each case's tolerance.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tensor/test_util.h"

namespace tensor::testing {

inline std::vector<double> hex_doubles(const std::string& h) {
  std::vector<uint8_t> b = unhex(h);
  std::vector<double> v(b.size() / 8);
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * 8);
  return v;
}

// Builds a case input: the base array in its dtype, then the transpose or slice step view.
inline array table_input(const nlohmann::json& j) {
  Shape shape = j["shape"].get<Shape>();
  std::vector<double> v = hex_doubles(j["data"]);
  array a = astype(array(v.begin(), shape, float64), dtype_named(j["dtype"]));
  if (j.contains("transpose")) a = transpose(a, j["transpose"].get<std::vector<int>>());
  if (j.contains("step")) {
    int step = j["step"];
    Shape start(a.ndim(), 0), stop = a.shape(), strides(a.ndim(), 1);
    strides.back() = step;
    a = slice(a, start, stop, strides);
  }
  return a;
}

inline std::vector<array> table_inputs(const nlohmann::json& c) {
  std::vector<array> in;
  for (auto& j : c["inputs"]) in.push_back(table_input(j));
  return in;
}

inline std::string case_label(const nlohmann::json& c, size_t i) {
  std::string s = "case " + std::to_string(i) + ": " + c["op"].get<std::string>() + " " +
                  c["params"].dump();
  for (auto& j : c["inputs"]) {
    s += " " + j["dtype"].get<std::string>() + j["shape"].dump();
    if (j.contains("transpose")) s += "T";
    if (j.contains("step")) s += "S";
  }
  return s;
}

// Shape, dtype and values of `got` against the case's expected output.
inline void expect_matches(const nlohmann::json& c, array got, const std::string& label) {
  const auto& out = c["out"];
  EXPECT_EQ(got.shape(), out["shape"].get<Shape>()) << label;
  if (!c["out_dtype"].is_null()) {
    EXPECT_EQ(dtype_name(got.dtype()), c["out_dtype"].get<std::string>()) << label;
  }
  std::vector<double> want = hex_doubles(out["data"]);
  std::vector<double> have = values(got);
  ASSERT_EQ(have.size(), want.size()) << label;
  const double rtol = c["rtol"], atol = c["atol"];
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(have[i])) << label << " at " << i << ": " << have[i];
    } else if (std::isinf(want[i])) {
      EXPECT_EQ(have[i], want[i]) << label << " at " << i;
    } else {
      EXPECT_NEAR(have[i], want[i], atol + rtol * std::fabs(want[i])) << label << " at " << i;
    }
  }
}

}  // namespace tensor::testing
