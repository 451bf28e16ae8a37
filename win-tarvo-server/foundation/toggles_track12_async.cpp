// Toggles of the asynchronous expert I/O work.
#include "win-tarvo-server/foundation/toggle_registry.h"

namespace quon {

extern const int track12_async_toggles_anchor = 1;

namespace {
const ToggleRegistration kRegistration{
    {"moe_async_io_pipeline", 0, 0.0,
     "12.04 generation-tagged worker pool overlaps expert I/O with compute; bytes unchanged"},
    {"moe_router_prefetch", 0, 0.0,
     "12.04 router-lookahead read-ahead hint (71.6% recall); a hint only, output untouched"},
};
}  // namespace

}  // namespace quon
