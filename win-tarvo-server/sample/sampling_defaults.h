// The sampling settings a model directory recommends (generation_config.json), kept
// process-wide for the request parser, and the serving context limit.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/foundation/effective_context.h"

namespace quon {

// A value is kept even when its flag stays false; readers look at the flag first.
struct SamplingDefaults {
  bool has_temperature = false;  // a temperature above 0 was read
  bool has_top_k = false;        // a top_k above 0 was read
  bool has_top_p = false;        // a top_p in (0, 1] was read
  float temperature = 0.0f;
  int32_t top_k = 0;
  float top_p = 0.0f;
};

// Reads <model_dir>/generation_config.json; an absent or broken file gives the all-zero record.
SamplingDefaults load_sampling_defaults(const std::string& model_dir);
// Installed at model load, before requests run; read without a lock afterwards.
void set_sampling_defaults(const SamplingDefaults& defaults);
const SamplingDefaults& sampling_defaults();

}  // namespace quon
