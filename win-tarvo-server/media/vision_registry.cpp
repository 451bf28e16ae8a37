// Vision input descriptions and encoder registries.
#include "win-tarvo-server/media/vision_registry.h"

#include <stdexcept>

namespace quon {

VisionSpecRegistry& VisionSpecRegistry::instance() {
  static VisionSpecRegistry* r = new VisionSpecRegistry();
  return *r;
}

void VisionSpecRegistry::reg(const std::string& type, VisionSpec spec) {
  specs_[type] = std::move(spec);
}

const VisionSpec* VisionSpecRegistry::find(const std::string& type) const {
  auto it = specs_.find(type);
  return it == specs_.end() ? nullptr : &it->second;
}

VisionEncoderRegistry& VisionEncoderRegistry::instance() {
  static VisionEncoderRegistry* r = new VisionEncoderRegistry();
  return *r;
}

void VisionEncoderRegistry::reg(const std::string& type, VisionEncoderFn encoder) {
  encoders_[type] = std::move(encoder);
}

const VisionEncoderFn& VisionEncoderRegistry::get(const std::string& type) const {
  auto it = encoders_.find(type);
  if (it != encoders_.end()) return it->second;
  std::string list;
  for (const auto& [name, fn] : encoders_) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  if (list.empty()) list = "(none \u2014 no vision encoder registered; check -force_load)";
  throw std::runtime_error("VisionEncoderRegistry: unknown vision model_type '" + type +
                           "'; registered: " + list);
}

VisionSpec effective_vision_spec(const ModelConfig& config) {
  if (const VisionSpec* s = VisionSpecRegistry::instance().find(config.vision_model_type)) {
    return *s;
  }
  VisionSpec spec;
  spec.model_type = config.vision_model_type;
  spec.image_pad_token_id = config.image_token_id;
  return spec;
}

}  // namespace quon
