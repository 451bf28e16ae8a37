// One time segment of the gated delta rule for one sequence, and the choice among its forms:
// the array-operation form (training, or on request on the CPU), the CPU kernel (the default on
// the CPU), and the plain or blocked Metal kernels on a GPU device.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon::qwen35 {

// q, k [1, T, Hk, Dk] float32; v [1, T, Hv, Dv]; g, beta [1, T, Hv]; state [1, Hv, Dv, Dk]
// float32. Returns (y [1, T, Hv, Dv] in dtype, float32 in training; state' float32).
std::vector<mx::array> gated_delta_step(const mx::array& q, const mx::array& k, const mx::array& v,
                                        const mx::array& g, const mx::array& beta,
                                        const mx::array& state, int T, mx::Dtype dtype, int Dk,
                                        int Dv, int Hk, int Hv);

enum class GdnForm { ops_training, ops, cpu_kernel, gpu_kernel, gpu_blocked };

struct GdnChoice {
  GdnForm form = GdnForm::cpu_kernel;
  int tile = 0;  // time steps per tile of the blocked kernel, else 0
};

// The switches as the choice reads them; each is asked only on the branch that needs it, so a
// process that never reaches a branch never reads its variables.
struct GdnSwitches {
  std::function<bool()> ops;        // QETA_GDN_OPS
  std::function<bool()> blocked;    // QETA_GDN_BLOCKED
  std::function<int()> tile_start;  // QETA_GDN_BLOCK_T
};
// The process's switches, each read from the environment once.
const GdnSwitches& gdn_env_switches();

GdnChoice gdn_choose(bool training, bool cpu_device, const GdnSwitches& switches, int Dk, int Dv);

// The variables' rules over a given value (nullptr: unset).
bool gdn_ops_from(const char* value);      // present, even empty
bool gdn_blocked_from(const char* value);  // non-empty and not "0"
int gdn_block_t_from(const char* value);   // 8, 16 or 32 as given; anything else 16

// The blocked kernel's conditions: Dk a positive multiple of 32, Dv of 16, and a tile of 8 steps
// within the threadgroup memory.
bool gdn_blocked_fits(int Dk, int Dv);
// Threadgroup bytes of a tile of `tile` steps with keys of width Dk.
long long gdn_tile_bytes(int tile, int Dk);
// The tile from a start of 8, 16 or 32: 8 stays; larger starts halve until they fit (8 at least).
int gdn_blocked_tile(int start, int Dk);

// The kernel functions, built on first use and kept for the life of the process. This build's
// framework has no Metal device: building one throws its error.
const mx::fast::MetalKernelFunction& gated_delta_kernel_fn();
const mx::fast::MetalKernelFunction& gated_delta_blocked_kernel_fn(int TB);

// The blocked kernel's text with TB and DB set: the body declares TB = 32 and DB = 16, and the
// first declaration of each is rewritten when another value is asked for.
std::string gdn_blocked_source(int TB, int DB);
std::string gdn_blocked_metal_body();
std::string gdn_blocked_metal_lo();
std::string gdn_blocked_metal_hi();

}  // namespace quon::qwen35
