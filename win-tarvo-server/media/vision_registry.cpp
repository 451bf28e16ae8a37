// Vision input descriptions and encoder registries.
#include "win-tarvo-server/media/vision_registry.h"

#include <stdexcept>

#include "win-tarvo-server/media/qwen35_vit.h"

namespace quon {
namespace {

// Keeps two process-wide tables keyed by vision model type, one of input specs and one of encoder
// functions. The file-scope constants fill both during static initialisation, and a lookup of an
// unknown key throws with a list of the keys that are there. effective_vision_spec copies a
// registered spec and lays the model's own configuration values over the copy, so the shared entry
// stays as registered. Nothing here takes a lock, so registration has to be finished before other
// threads read.
template <typename Map>
std::vector<std::string> keys(const Map& map) {
  std::vector<std::string> out;
  out.reserve(map.size());
  for (const auto& entry : map) out.push_back(entry.first);
  return out;  // std::map keeps byte-wise ascending order
}

std::string joined(const std::vector<std::string>& names, const char* when_empty) {
  if (names.empty()) return when_empty;
  std::string list;
  for (const std::string& n : names) {
    if (!list.empty()) list += ", ";
    list += n;
  }
  return list;
}

VisionSpec qwen2_5_vl_spec() {
  VisionSpec s;
  s.model_type = "qwen2_5_vl";
  s.patch_size = 14;
  s.spatial_merge_size = 2;
  s.temporal_patch_size = 2;
  // Areas in pixels, not side lengths: 56 * 56 is 3136 and 3584 * 3584 is 12845056, which still
  // fits an int32_t.
  s.min_pixels = 56 * 56;
  s.max_pixels = 3584 * 3584;
  s.image_token_id = 151655;
  s.video_token_id = -1;
  s.vision_start_token_id = 151652;
  s.vision_end_token_id = 151653;
  s.image_pad_token = "<|image_pad|>";
  s.vision_start_token = "<|vision_start|>";
  s.vision_end_token = "<|vision_end|>";
  return s;
}

// Lives in the registry's own unit, so every program that reads the registry links it.
const bool qwen2_5_vl_registered = [] {
  VisionRegistry::instance().reg("qwen2_5_vl", qwen2_5_vl_spec());
  return true;
}();

// The Qwen vision tower serves both names; registered here so that every program reading the
// registry links it.
const VisionEncoderRegistrar qwen2_5_vl_encoder("qwen2_5_vl", &qwen35_vit::forward);
const VisionEncoderRegistrar qwen3_5_encoder("qwen3_5", &qwen35_vit::forward);

}  // namespace

VisionEncoderRegistrar::VisionEncoderRegistrar(const std::string& type, VisionEncoderFn encoder) {
  VisionEncoderRegistry::instance().reg(type, std::move(encoder));
}

// The function-local static is built on first use, so registrations from static initialisers work
// whatever order the units are initialised in. The object is never deleted, so references from
// get() stay usable while other statics are destroyed at exit.
VisionRegistry& VisionRegistry::instance() {
  static VisionRegistry* r = new VisionRegistry();
  return *r;
}

void VisionRegistry::reg(const std::string& type, VisionSpec spec) {
  // Assigning to an existing key overwrites the spec in place, so a reference obtained earlier
  // from get() then shows the new values.
  specs_[type] = std::move(spec);
}

bool VisionRegistry::has(const std::string& type) const { return specs_.count(type) != 0; }

std::vector<std::string> VisionRegistry::names() const { return keys(specs_); }

const VisionSpec& VisionRegistry::get(const std::string& type) const {
  auto it = specs_.find(type);
  if (it != specs_.end()) return it->second;
  throw std::runtime_error(
      "VisionRegistry: unknown vision model_type '" + type + "'; registered: " +
      joined(names(), "(none \u2014 no vision pack registered; check -force_load)"));
}

VisionEncoderRegistry& VisionEncoderRegistry::instance() {
  static VisionEncoderRegistry* r = new VisionEncoderRegistry();
  return *r;
}

void VisionEncoderRegistry::reg(const std::string& type, VisionEncoderFn encoder) {
  encoders_[type] = std::move(encoder);
}

bool VisionEncoderRegistry::has(const std::string& type) const {
  return encoders_.count(type) != 0;
}

std::vector<std::string> VisionEncoderRegistry::names() const { return keys(encoders_); }

const VisionEncoderFn& VisionEncoderRegistry::get(const std::string& type) const {
  auto it = encoders_.find(type);
  if (it != encoders_.end()) return it->second;
  throw std::runtime_error(
      "VisionEncoderRegistry: unknown vision model_type '" + type + "'; registered: " +
      joined(names(), "(none \u2014 no vision encoder registered; check -force_load)"));
}

VisionSpec effective_vision_spec(const ModelConfig& config) {
  // A copy, because the overrides below must not reach the registry's entry.
  VisionSpec spec = VisionRegistry::instance().get(config.vision_model_type);
  // Id 0 is a valid token, so only negative values mean unset here, while the sizes below also
  // treat 0 as unset.
  if (config.image_token_id >= 0) spec.image_token_id = config.image_token_id;
  if (config.vision_start_token_id >= 0) spec.vision_start_token_id = config.vision_start_token_id;
  if (config.vision_end_token_id >= 0) spec.vision_end_token_id = config.vision_end_token_id;
  if (config.video_token_id >= 0) spec.video_token_id = config.video_token_id;
  if (config.patch_size > 0) spec.patch_size = config.patch_size;
  if (config.spatial_merge_size > 0) spec.spatial_merge_size = config.spatial_merge_size;
  if (config.temporal_patch_size > 0) spec.temporal_patch_size = config.temporal_patch_size;
  // Mean and deviation are replaced together under one flag, so a spec never mixes a registered
  // mean with a configured deviation.
  if (config.has_image_norm) {
    spec.image_mean = config.image_mean;
    spec.image_std = config.image_std;
  }
  return spec;
}

}  // namespace quon
