// AdamW: the moments live in the parameter's own element type, the bias corrections come from
// the call count in single precision, and the decay applies to the parameter after the step.
#include "win-tarvo-server/train/adamw.h"

#include <cmath>

namespace quon {

// Advances the step count once per call, then for each listed name blends the gradient into the
// stored moments and replaces the parameter in the map with the updated array. A name lacking a
// parameter or a gradient is passed over, moments and decay included. The moments and the count
// carry over between calls, so the same state has to be handed back each time.
void adamw_step(AdamWState& state, const AdamWConfig& config, const std::vector<std::string>& names,
                std::unordered_map<std::string, mx::array>& params,
                const std::unordered_map<std::string, mx::array>& grads) {
  state.step += 1;
  const float t = static_cast<float>(state.step);
  const float b1t = std::pow(config.beta1, t);
  const float b2t = std::pow(config.beta2, t);
  // The count is shared: a parameter first updated at step 2 is divided by 1 - 0.9^2 = 0.19, not
  // 0.1.
  const float c1 = 1.0f - b1t;
  const float c2 = 1.0f - b2t;
  const float lr_wd = config.learning_rate * config.weight_decay;
  for (const std::string& name : names) {
    auto pit = params.find(name);
    auto git = grads.find(name);
    if (pit == params.end() || git == grads.end()) continue;
    const mx::array& p = pit->second;
    const mx::array& g = git->second;
    const mx::Dtype type = p.dtype();
    // A float32 constant would promote a bfloat16 parameter to float32.
    auto scalar = [type](float x) { return mx::array(x, type); };
    // Both moments are inserted together, so looking in m is enough.
    if (state.m.find(name) == state.m.end()) {
      state.m.insert_or_assign(name, mx::zeros_like(p));
      state.v.insert_or_assign(name, mx::zeros_like(p));
    }
    const mx::array m = mx::add(mx::multiply(state.m.at(name), scalar(config.beta1)),
                                mx::multiply(g, scalar(1.0f - config.beta1)));
    state.m.insert_or_assign(name, m);
    const mx::array v = mx::add(mx::multiply(state.v.at(name), scalar(config.beta2)),
                                mx::multiply(mx::square(g), scalar(1.0f - config.beta2)));
    state.v.insert_or_assign(name, v);
    const mx::array mh = mx::divide(m, scalar(c1));
    const mx::array vh = mx::divide(v, scalar(c2));
    mx::array np =
        mx::subtract(p, mx::multiply(mx::divide(mh, mx::add(mx::sqrt(vh), scalar(config.eps))),
                                     scalar(config.learning_rate)));
    np = mx::subtract(np, mx::multiply(np, scalar(lr_wd)));
    pit->second = np;
  }
}

}  // namespace quon
