// Configuration keys owned by the storage, expert-streaming and product-kernel settings, registered
// into the configuration stack's extension table before main runs.
#include <string>

#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/runtime/server_config.h"

namespace quon {

int config_ext_keys_linked() { return 1; }

namespace {

void set_xmem(const std::string& value) {
  if (!value.empty()) os::set_env("QETA_XMEM_DIR", cfg_expand_home(value), false);
}

void set_kv_dir(const std::string& value) {
  if (!value.empty()) os::set_env("QETA_KV_TIER_DIR", cfg_expand_home(value), false);
}

void set_moe_ecap(const std::string& value) {
  if (!value.empty()) os::set_env("QETA_MOE_ECAP", value, false);
}

void set_moe_expert_stream(const std::string& value) {
  if (value == "true" || value == "1") os::set_env("QETA_MOE_STREAM", "1", false);
}

// Read at device start-up, after the configuration stack (see int8_activations_requested).
void set_int8_activations(const std::string& value) {
  if (value == "true" || value == "1") os::set_env("QETA_INT8_ACTIVATIONS", "1", false);
}

struct ConfigExtRegistration {
  ConfigExtRegistration(const char* key, ConfigExtSetter setter, bool flag = false) {
    if (flag) {
      register_config_ext_flag(key, setter);
    } else {
      register_config_ext(key, setter);
    }
  }
};

const ConfigExtRegistration kExtendedMemory{"extended_memory", set_xmem};
const ConfigExtRegistration kXmem{"xmem", set_xmem};
const ConfigExtRegistration kKvDir{"kv_dir", set_kv_dir};
const ConfigExtRegistration kMoeEcap{"moe_ecap", set_moe_ecap};
const ConfigExtRegistration kMoeExpertStream{"moe_expert_stream", set_moe_expert_stream, true};
const ConfigExtRegistration kInt8Activations{"int8_activations", set_int8_activations, true};

}  // namespace
}  // namespace quon
