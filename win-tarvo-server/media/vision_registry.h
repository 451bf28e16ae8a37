// The vision registries: per vision model type, the description of its image input (how an
// image is resized, cut into patches and normalised, and which tokens frame it in the prompt)
// and the encoder that turns one decoded image into rows of the language model's hidden size.
// Both are filled by static registration before main and only read afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/media/processed_image.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

struct VisionSpec {
  std::string model_type;
  int32_t patch_size = 14;          // side of a square patch, in pixels
  int32_t spatial_merge_size = 2;   // patches per side merged into one prompt token
  int32_t temporal_patch_size = 2;  // video frames per temporal patch
  int32_t min_pixels = 0;           // bounds of the resized area; 0: no bound
  int32_t max_pixels = 0;
  // Patches per side that the encoder's position table holds (resized images are bounded to
  // it, keeping their aspect); 0: no bound.
  int32_t max_grid_side = 0;
  int32_t image_token_id = -1;  // vocabulary ids; -1: none
  int32_t video_token_id = -1;
  int32_t vision_start_token_id = -1;
  int32_t vision_end_token_id = -1;
  std::array<float, 3> image_mean{0.48145466f, 0.4578275f, 0.40821073f};  // R, G, B
  std::array<float, 3> image_std{0.26862954f, 0.26130258f, 0.27577711f};
  std::string image_pad_token;  // prompt texts
  std::string video_pad_token;  // empty: videos use image_pad_token
  std::string vision_start_token;
  std::string vision_end_token;
};

// What an encoder makes of one image or clip: one row per merged vision token.
struct VisionEncoderResult {
  mx::array embeddings{0.0f};  // [tokens, hidden]
  int32_t num_tokens = 0;      // frames x merged rows x merged columns
};

// Pixels float32 [1, frames, height, width, 3] (a ProcessedImage's `pixels`) to its rows.
using VisionEncoderFn = std::function<VisionEncoderResult(
    const mx::array& pixels, const VisionSpec& spec, const WeightMap& weights)>;

class VisionRegistry {
 public:
  static VisionRegistry& instance();
  // A later registration of the same type replaces the earlier one.
  void reg(const std::string& type, VisionSpec spec);
  bool has(const std::string& type) const;
  std::vector<std::string> names() const;  // ascending
  // Throws std::runtime_error naming the registered types for an unknown one.
  const VisionSpec& get(const std::string& type) const;

 private:
  VisionRegistry() = default;
  std::map<std::string, VisionSpec> specs_;
};

class VisionEncoderRegistry {
 public:
  static VisionEncoderRegistry& instance();
  void reg(const std::string& type, VisionEncoderFn encoder);
  bool has(const std::string& type) const;
  std::vector<std::string> names() const;  // ascending
  // Throws std::runtime_error naming the registered types for an unknown one.
  const VisionEncoderFn& get(const std::string& type) const;

 private:
  VisionEncoderRegistry() = default;
  std::map<std::string, VisionEncoderFn> encoders_;
};

// Registers an encoder from a file-scope instance, during static initialisation.
struct VisionEncoderRegistrar {
  VisionEncoderRegistrar(const std::string& type, VisionEncoderFn encoder);
};

// The spec registered for the configuration's vision model type, with the values the model's
// own files set in place of the registered ones: token ids (when >= 0), patch, merge and
// temporal sizes (when > 0) and the normalisation (when the preprocessor file carries one).
// Pixel bounds and prompt texts always come from the registration. Throws the registry's error
// for an unregistered type.
VisionSpec effective_vision_spec(const ModelConfig& config);

}  // namespace quon
