/*
 * Reads one flag from each control module, which makes a static link pull in that module's object
 * and, with it, its registration.
 */
#include "vesk/settings_registry/controls/controls.h"

namespace vesk::settings_registry::controls {

extern bool linked_cache_prefix_reuse;
extern bool linked_embeddings_endpoint;
extern bool linked_explicit_model_reload;
extern bool linked_moe_expert_streaming;
extern bool linked_tiered_kv_storage;
extern bool linked_tool_projection;
extern bool linked_vision_input;
extern bool linked_weight_stream_budget;
extern bool linked_weight_stream_compress;
extern bool linked_weight_stream_prefetch;
extern bool linked_weight_stream_resident_embeddings;
extern bool linked_weight_stream_tier;
extern bool linked_weight_streaming;

// The flags are constant-initialized, so the result is true even during static initialization. A
// new module needs both an extern declaration above and a term here.
bool link_all() {
  return linked_cache_prefix_reuse && linked_embeddings_endpoint && linked_explicit_model_reload &&
         linked_moe_expert_streaming && linked_tiered_kv_storage && linked_tool_projection &&
         linked_vision_input && linked_weight_stream_budget && linked_weight_stream_compress &&
         linked_weight_stream_prefetch && linked_weight_stream_resident_embeddings &&
         linked_weight_stream_tier && linked_weight_streaming;
}

}  // namespace vesk::settings_registry::controls
