// Reading the recommended sampling settings.
#include "win-tarvo-server/sample/sampling_defaults.h"

#include <cmath>
#include <exception>

#include "win-tarvo-server/foundation/json.h"

namespace quon {
namespace {

SamplingDefaults g_defaults;

// The member's number when the root holds it and it is not null.
bool member(const json::Value& root, const char* key, double& out) {
  if (!root.is_object()) return false;
  auto it = root.obj.find(key);
  if (it == root.obj.end() || it->second.is_null()) return false;
  out = it->second.is_number() ? it->second.num : 0.0;
  return true;
}

int32_t truncate_to_int32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

SamplingDefaults load_sampling_defaults(const std::string& model_dir) {
  SamplingDefaults d;
  json::Value root;
  try {
    root = json::parse_file(model_dir + "/generation_config.json");
  } catch (const std::exception&) {
    return SamplingDefaults{};
  }
  double v = 0;
  if (member(root, "temperature", v)) {
    d.temperature = static_cast<float>(v);
    d.has_temperature = v > 0;
  }
  if (member(root, "top_k", v)) {
    d.top_k = truncate_to_int32(v);
    d.has_top_k = d.top_k > 0;  // 0.5 would otherwise flag a top-k of 0, which means greedy
  }
  if (member(root, "top_p", v)) {
    d.top_p = static_cast<float>(v);
    d.has_top_p = v > 0 && v <= 1.0;
  }
  return d;
}

void set_sampling_defaults(const SamplingDefaults& defaults) { g_defaults = defaults; }

const SamplingDefaults& sampling_defaults() { return g_defaults; }

}  // namespace quon
