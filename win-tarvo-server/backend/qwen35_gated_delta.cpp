// The gated delta rule as a loop of array operations over time.
#include "win-tarvo-server/backend/qwen35_gated_delta.h"

namespace mx = ::tensor;

namespace quon::qwen35 {

// Each step decays the state by g, reads from it the value now stored for k, moves that towards v
// by the fraction beta, and then reads the output for q.
std::vector<mx::array> gated_delta_step_ops(const mx::array& q, const mx::array& k,
                                            const mx::array& v, const mx::array& g,
                                            const mx::array& beta, const mx::array& state, int T,
                                            int Dk, int Dv, int Hk, int Hv) {
  mx::array qh = q, kh = k;
  // Each key head serves Hv / Hk neighbouring value heads: 2 and 4 give 0, 0, 1, 1. Hv must be a
  // multiple of Hk, or the reshapes below fail.
  if (Hk < Hv) {
    qh = mx::repeat(q, Hv / Hk, 2);
    kh = mx::repeat(k, Hv / Hk, 2);
  }
  mx::array s = state;
  std::vector<mx::array> ys;
  for (int t = 0; t < T; ++t) {
    auto at = [t](const mx::array& a) {
      mx::Shape start(static_cast<size_t>(a.ndim()), 0), stop = a.shape();
      start[1] = t;
      stop[1] = t + 1;
      return mx::squeeze(mx::slice(a, start, stop), 1);
    };
    const mx::array qt = mx::reshape(at(qh), {1, Hv, 1, Dk});
    const mx::array kt = mx::reshape(at(kh), {1, Hv, 1, Dk});
    const mx::array vt = mx::reshape(at(v), {1, Hv, Dv});
    const mx::array gt = mx::reshape(at(g), {1, Hv, 1, 1});
    const mx::array bt = mx::reshape(at(beta), {1, Hv, 1});
    s = mx::multiply(s, gt);
    const mx::array kv = mx::sum(mx::multiply(s, kt), -1);
    const mx::array delta = mx::multiply(mx::subtract(vt, kv), bt);
    // An outer product: [1, Hv, Dv, 1] times [1, Hv, 1, Dk] fills the whole state.
    s = mx::add(s, mx::multiply(mx::expand_dims(delta, -1), kt));
    ys.push_back(mx::sum(mx::multiply(s, qt), -1));
  }
  // With T = 0 there is nothing to stack; the state is returned unchanged.
  mx::array y = ys.empty() ? mx::zeros({1, 0, Hv, Dv}, v.dtype()) : mx::stack(ys, 1);
  return {y, s};
}

}  // namespace quon::qwen35
