// Toggles of the gated delta-rule kernels.
#include "win-tarvo-server/foundation/toggle_registry.h"

namespace quon {

extern const int track15_gdn_toggles_anchor = 1;

namespace {
const ToggleRegistration kRegistration{
    {"gdn_blocked_staging", 0, 0.0,
     "15.02 q/k/v tiles staged per thread group; reads relocated, math verbatim"},
};
}  // namespace

}  // namespace quon
