// Toggles of attention-state reuse, tiering and the quantised kernels.
#include "win-tarvo-server/foundation/toggle_registry.h"

namespace quon {

// The registry's anchor table refers to this symbol, which links this unit in from the static
// library; otherwise the registration below would not run.
extern const int track11_12_toggles_anchor = 1;

namespace {
// Runs during static initialisation, in no fixed order against other units; instance() builds the
// registry on first use. Bounds are fractions: 0.003 is the 0.3% of idot_i4i8.
const ToggleRegistration kRegistration{
    {"cross_request_prefix_reuse", 0, 0.0,
     "11.02b reuse resident KV prefix; cold==warm byte-identical"},
    {"tiered_kv_storage", 0, 0.0,
     "11.xx tier demote/promote is relocation only; read-back byte-identical"},
    {"moe_expert_streaming", 0, 0.0,
     "12.01 expert prefetch and streaming are a timing hint; values unchanged"},
    {"grammar_forced_drafts", 0, 0.0,
     "12.07 grammar-forced drafts route through verify_greedy; on==off byte-identical "
     "(test-grammar-draft)"},
    {"kv_storage_quant", 1, 0.01,
     "11.06 lossy storage codec \xE2\x80\x94 read-back differs within measured bound; a "
     "documented tradeoff"},
    {"idot_i4i8", 1, 0.003,
     "12.05 the i4 x i8 dot product deviates by about 0.3% RMS; a lossy trade-off with an exact "
     "opt-out"},
};
}  // namespace

}  // namespace quon
