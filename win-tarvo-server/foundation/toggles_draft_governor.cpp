// Toggle of the draft governor.
#include "win-tarvo-server/foundation/toggle_registry.h"

namespace quon {

extern const int draft_governor_toggle_anchor = 1;

namespace {
const ToggleRegistration kRegistration{
    {"draft_self_disable", 0, 0.0,
     "12.09 gate drafts by live acceptance; lossless verifier (12.08) makes on/off "
     "token-identical"},
};
}  // namespace

}  // namespace quon
