// The thread-local adapter slot and the low-rank delta.
#include "win-tarvo-server/train/lora.h"

namespace quon {
namespace {
thread_local LoRAState* t_active = nullptr;
}  // namespace

bool LoRAState::has(const std::string& stem) const {
  return a.count(stem) != 0 && b.count(stem) != 0;
}

LoRAState* lora_active() { return t_active; }
void set_lora_active(LoRAState* state) { t_active = state; }

::tensor::array lora_delta_for(const ::tensor::array& x, const LoRAState* state,
                               const std::string& stem) {
  if (state == nullptr || !state->has(stem) || state->rank <= 0) {
    return ::tensor::array(0.0f, x.dtype());
  }
  ::tensor::array y = ::tensor::matmul(::tensor::matmul(x, state->a.at(stem)), state->b.at(stem));
  return ::tensor::multiply(
      y, ::tensor::array(state->alpha / static_cast<float>(state->rank), y.dtype()));
}

}  // namespace quon
