#include "win-tarvo-server/arch/qwen38/gated_delta_step.h"

#include "win-tarvo-server/backend/gated_delta.h"
#include "win-tarvo-server/backend/qwen35_gated_delta.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen38 {

qwen35::GdnChoice gdn_gpu_choice(const qwen35::GdnSwitches& switches, int Dk, int Dv) {
  return qwen35::gdn_choose(/*training=*/false, /*cpu_device=*/false, switches, Dk, Dv);
}

std::vector<mx::array> gated_delta_step(const mx::array& q, const mx::array& k, const mx::array& v,
                                        const mx::array& g, const mx::array& beta,
                                        const mx::array& state, int T, mx::Dtype dt, int Dk,
                                        int Dv, int Hk, int Hv) {
  // Training differentiates through the recurrence: only the array-operation form has a
  // gradient. Its output stays float32, as the rest of the family's training forward expects.
  if (arch_train_moe_flag()) {
    return qwen35::gated_delta_step_ops(q, k, v, g, beta, state, T, Dk, Dv, Hk, Hv);
  }
  if (mx::default_device().type == mx::Device::cpu) {
    return gated_delta_cpu(q, k, v, g, beta, state, Hk, Hv, dt);
  }
  const qwen35::GdnChoice choice = gdn_gpu_choice(qwen35::gdn_env_switches(), Dk, Dv);
  // This build has no Metal device: fetching either kernel raises the framework's error.
  const mx::fast::MetalKernelFunction& kernel =
      choice.form == qwen35::GdnForm::gpu_blocked ? gated_delta_blocked_kernel_fn(choice.tile)
                                                  : gated_delta_kernel_fn();
  return kernel({mx::contiguous(q), mx::contiguous(k), mx::contiguous(v), mx::contiguous(g),
                 mx::contiguous(beta), mx::contiguous(state), mx::array(T, mx::int32)});
}

}  // namespace quon::qwen38
