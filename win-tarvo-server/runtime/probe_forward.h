// One forward pass of the loaded model with the architecture's activation taps armed: chosen
// decoder layers skipped, the residual stream kept at every layer boundary, or the inputs of the
// linear layers collected. The taps are disarmed again whether the pass succeeds or fails.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/runtime/server_state.h"

namespace quon {

// Invalid probe input: 400.
class ProbeBadRequest : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The loaded architecture cannot serve the probe: 501.
class ProbeUnsupported : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One evaluated array per decoder layer, in layer order.
struct ProbeTaps {
  std::vector<mx::array> mlp_inputs;   // normalised input of the MLP projections
  std::vector<mx::array> attn_inputs;  // normalised input of the attention projections
  std::vector<mx::array> o_inputs;     // input of the attention output projection
};

// The sequence id under which architectures that keep per-sequence state run a probe.
inline constexpr uint64_t kProbeSequenceId = 0xFFFFFFFFFFFFFFFEull;

// Logits for every position ([S, vocab] for the classic families), evaluated. With recording,
// `states_out` receives the L + 1 boundary states; with `taps`, the linear-layer inputs. Model
// thread only.
mx::array probe_forward(const std::vector<int32_t>& tokens, const std::vector<bool>& zero_mask,
                        bool record_states, std::vector<mx::array>* states_out,
                        const ServerState& state, ProbeTaps* taps);

// Mean over rows of arccos(cos of the angle between the rows of a and b) / pi, in float32: 0 for
// equal directions, 0.5 for orthogonal ones, 1 for opposite ones. Model thread only.
double probe_angular(const mx::array& a, const mx::array& b);

}  // namespace quon
