// Random gated-delta problems in the layouts of the step, shared by the tests of the CPU kernel
// and of the step's choice of implementation.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tensor/tensor.h"

namespace quon::gdn_test {

namespace mx = ::tensor;

inline std::vector<float> host(mx::array a) {
  a = mx::astype(a, mx::float32);
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

struct Problem {
  int T, Hk, Hv, Dk, Dv;
  std::vector<float> q, k, v, g, beta, state;
};

inline Problem make(int T, int Hk, int Hv, int Dk, int Dv, unsigned seed = 5) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::uniform_real_distribution<float> ud(0.6f, 1.0f), bd(0.1f, 0.9f);
  Problem p{T, Hk, Hv, Dk, Dv, {}, {}, {}, {}, {}, {}};
  const float scale = 1.0f / std::sqrt(static_cast<float>(std::max(Dk, 1)));
  for (int i = 0; i < T * Hk * Dk; ++i) p.q.push_back(nd(rng) * scale);
  for (int i = 0; i < T * Hk * Dk; ++i) p.k.push_back(nd(rng) * scale);
  for (int i = 0; i < T * Hv * Dv; ++i) p.v.push_back(nd(rng));
  for (int i = 0; i < T * Hv; ++i) p.g.push_back(ud(rng));
  for (int i = 0; i < T * Hv; ++i) p.beta.push_back(bd(rng));
  for (int i = 0; i < Hv * Dv * Dk; ++i) p.state.push_back(nd(rng) * 0.1f);
  return p;
}

// q, k, v, g, beta in dt (rounded through float32), state in float32.
inline std::vector<mx::array> arrays(const Problem& p, mx::Dtype dt = mx::float32) {
  auto a = [dt](const std::vector<float>& v, mx::Shape s) {
    return mx::astype(mx::array(v.begin(), s, mx::float32), dt);
  };
  return {
      a(p.q, {1, p.T, p.Hk, p.Dk}), a(p.k, {1, p.T, p.Hk, p.Dk}),
      a(p.v, {1, p.T, p.Hv, p.Dv}), a(p.g, {1, p.T, p.Hv}),
      a(p.beta, {1, p.T, p.Hv}),    mx::array(p.state.begin(), {1, p.Hv, p.Dv, p.Dk}, mx::float32)};
}

}  // namespace quon::gdn_test
