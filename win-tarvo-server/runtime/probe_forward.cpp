// The tapped forward: arm, run from empty caches with logits for every position, collect,
// disarm.
#include "win-tarvo-server/runtime/probe_forward.h"

#include <utility>

#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

// Returns the shared probe to rest and drops the arrays it still holds. The sequence id and the
// flags are left to the caller.
void disarm(ArchProbeState& p) {
  p.armed = false;
  p.record_states = false;
  p.finished = false;
  p.capture_linear = false;
  p.zero_mask.clear();
  p.states.clear();
  p.mlp_inputs.clear();
  p.attn_inputs.clear();
  p.o_inputs.clear();
}

}  // namespace

// The forward takes no probe arguments; it finds the request in the shared arch_probe() state and
// leaves its captures there. states_out and taps may be null, and a null taps also turns
// linear-input capture off.
mx::array probe_forward(const std::vector<int32_t>& tokens, const std::vector<bool>& zero_mask,
                        bool record_states, std::vector<mx::array>* states_out,
                        const ServerState& state, ProbeTaps* taps) {
  // An unknown architecture throws here, before anything is armed.
  const ArchForwardFn& forward = ArchRegistry::instance().get(state.config.arch);
  ArchProbeState& probe = arch_probe();
  const uint64_t saved_seq = arch_active_seq();

  probe.armed = true;
  probe.zero_mask = zero_mask;
  probe.record_states = record_states;
  probe.states.clear();
  probe.finished = false;
  probe.mlp_inputs.clear();
  probe.attn_inputs.clear();
  probe.o_inputs.clear();
  probe.capture_linear = taps != nullptr;

  // The probe runs under its own sequence id; the saved one is put back on both exits.
  arch_active_seq() = kProbeSequenceId;
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;

  try {
    mx::array ids(tokens, {static_cast<int32_t>(tokens.size())}, mx::int32);
    mx::array logits = forward(ids, state.weights, state.config);
    // MLX evaluates lazily, so the computation is forced here, where a failure still reaches the
    // cleanup below.
    mx::eval(logits);
    // Cleared before the run, so it is true only if this forward set it.
    if (!probe.finished) {
      throw ProbeUnsupported("loaded architecture does not implement forward probes");
    }
    if (states_out != nullptr) {
      mx::eval(probe.states);
      *states_out = std::move(probe.states);
    }
    if (taps != nullptr) {
      const size_t layers = static_cast<size_t>(state.config.num_hidden_layers);
      // Each list needs one entry per layer.
      if (probe.mlp_inputs.size() != layers || probe.attn_inputs.size() != layers ||
          probe.o_inputs.size() != layers) {
        throw ProbeUnsupported("loaded architecture does not capture linear-layer inputs");
      }
      mx::eval(probe.mlp_inputs);
      mx::eval(probe.attn_inputs);
      mx::eval(probe.o_inputs);
      taps->mlp_inputs = std::move(probe.mlp_inputs);
      taps->attn_inputs = std::move(probe.attn_inputs);
      taps->o_inputs = std::move(probe.o_inputs);
    }
    disarm(probe);
    arch_active_seq() = saved_seq;
    return logits;
  } catch (...) {
    // The reset flag stays as the forward left it: the caches are not trusted either way.
    disarm(probe);
    // A forward that threw early may have left this set, and the next one would then give logits
    // for every position.
    arch_all_logits_flag() = false;
    arch_active_seq() = saved_seq;
    throw;
  }
}

// Mean angle between matching rows, as a fraction of pi: near 0 for equal directions, 1 for
// opposite ones. For (1, 0) and (0, 1) the cosine is 0 and the result 0.5.
double probe_angular(const mx::array& a, const mx::array& b) {
  const int d = a.shape(-1);
  const mx::array A = mx::reshape(mx::astype(a, mx::float32), {-1, d});
  const mx::array B = mx::reshape(mx::astype(b, mx::float32), {-1, d});
  // Keeps an all-zero row from dividing by zero; its cosine becomes 0.
  const mx::array eps(1e-6f);
  const mx::array An = mx::divide(A, mx::add(mx::linalg::norm(A, -1, true), eps));
  const mx::array Bn = mx::divide(B, mx::add(mx::linalg::norm(B, -1, true), eps));
  mx::array c = mx::sum(mx::multiply(An, Bn), -1, false);
  // Rounding can push a cosine past 1, where arccos gives NaN and would spoil the mean.
  c = mx::clip(c, mx::array(-1.0f), mx::array(1.0f));
  const mx::array dist = mx::divide(mx::arccos(c), mx::array(3.1415927f));
  mx::array mean = mx::mean(dist);
  mx::eval(mean);
  return static_cast<double>(mean.item<float>());
}

}  // namespace quon
