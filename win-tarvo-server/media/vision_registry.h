// The vision registries: per vision model type, the description of its image input (the
// pad token that stands for image rows in the prompt) and the encoder that turns one decoded
// image into rows of the language model's hidden size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/media/processed_image.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

struct VisionSpec {
  std::string model_type;
  int32_t image_pad_token_id = -1;
};

// One image to its rows, a 2-D array [rows, hidden].
using VisionEncoderFn = std::function<mx::array(const ProcessedImage& image, const VisionSpec& spec,
                                                const WeightMap& weights)>;

class VisionSpecRegistry {
 public:
  static VisionSpecRegistry& instance();
  void reg(const std::string& type, VisionSpec spec);
  const VisionSpec* find(const std::string& type) const;

 private:
  VisionSpecRegistry() = default;
  std::map<std::string, VisionSpec> specs_;
};

class VisionEncoderRegistry {
 public:
  static VisionEncoderRegistry& instance();
  void reg(const std::string& type, VisionEncoderFn encoder);
  // Throws std::runtime_error naming the registered types for an unknown one.
  const VisionEncoderFn& get(const std::string& type) const;

 private:
  VisionEncoderRegistry() = default;
  std::map<std::string, VisionEncoderFn> encoders_;
};

// The registered description of the configuration's vision model type; without one, the
// pad token is the configuration's image token.
VisionSpec effective_vision_spec(const ModelConfig& config);

}  // namespace quon
