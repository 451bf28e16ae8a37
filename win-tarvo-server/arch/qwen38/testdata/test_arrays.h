// What the tests of the hybrid layers and the draft head share: seeded normal arrays, ternary
// words with their scales, an array's bytes (bitwise comparisons) or float64 values (tolerance
// comparisons), the largest difference of two value lists, and the text of a failure.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon::test_arrays {

inline std::string bytes_of(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  return std::string(c.data<char>(), c.nbytes());
}

inline std::vector<double> values(const mx::array& a) {
  mx::array c = mx::astype(mx::contiguous(a), mx::float64);
  c.eval();
  return {c.data<double>(), c.data<double>() + c.size()};
}

inline double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// The message of what f throws, or "(no error)".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

inline mx::array random(const mx::Shape& shape, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 0.5f);
  size_t n = 1;
  for (int s : shape) n *= static_cast<size_t>(s);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return mx::array(v, shape, mx::float32);
}

// Ternary words [out, in / 16] of random codes 0..2 and positive scales [out, in / group].
inline std::pair<mx::array, mx::array> ternary(int out, int in, int group, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint32_t> words(static_cast<size_t>(out * in / 16));
  for (uint32_t& w : words) {
    w = 0;
    for (int j = 0; j < 16; ++j) w |= (gen() % 3u) << (2 * j);
  }
  std::vector<float> scales(static_cast<size_t>(out * in / group));
  for (float& s : scales) s = 0.05f + static_cast<float>(gen() % 100) / 1000.0f;
  return {mx::array(words, {out, in / 16}, mx::uint32),
          mx::array(scales, {out, in / group}, mx::float32)};
}

}  // namespace quon::test_arrays
