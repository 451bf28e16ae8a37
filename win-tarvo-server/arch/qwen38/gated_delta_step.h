// One time segment of the gated delta rule for one Qwen 3.8 sequence: the array-operation form
// while training (the only one with a gradient), else the CPU kernel whenever the framework's
// default device is the CPU, else the plain or blocked GPU kernel chosen by
// QETA_GDN_BLOCKED and QETA_GDN_BLOCK_T under the same rules as the rest of the hybrid family.
#pragma once

#include <vector>

#include "win-tarvo-server/arch/qwen35/gated_delta_step.h"
#include "win-tarvo-server/foundation/mx.h"

namespace quon::qwen38 {

// q, k [1, T, Hk, Dk]; v [1, T, Hv, Dv]; g, beta [1, T, Hv]; state [1, Hv, Dv, Dk].
// Returns [y [1, T, Hv, Dv] in dt (float32 while training), state [1, Hv, Dv, Dk] float32].
std::vector<mx::array> gated_delta_step(const mx::array& q, const mx::array& k, const mx::array& v,
                                        const mx::array& g, const mx::array& beta,
                                        const mx::array& state, int T, mx::Dtype dt, int Dk,
                                        int Dv, int Hk, int Hv);

// The GPU kernel a step would use off the CPU: the blocked one (with its tile) when the switch
// is on and the head sizes allow it, else the plain one.
qwen35::GdnChoice gdn_gpu_choice(const qwen35::GdnSwitches& switches, int Dk, int Dv);

// The kernels and their source texts are the family's.
using qwen35::gated_delta_blocked_kernel_fn;
using qwen35::gated_delta_kernel_fn;
using qwen35::gdn_blocked_metal_body;
using qwen35::gdn_blocked_metal_hi;
using qwen35::gdn_blocked_metal_lo;
using qwen35::gdn_blocked_source;

}  // namespace quon::qwen38
