// Handing a request's image rows to the next prefill: each image runs through the model's
// vision encoder, and the rows replace the embeddings of the prompt's image pad tokens.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/sample/generate_request.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {

struct VisionSplice {
  mx::array rows{0.0f};            // [rows, hidden], every image's rows in prompt order
  std::vector<int32_t> positions;  // ascending positions of the pad tokens
};

// The thread's splice while one is pending for the next prefill; null otherwise. Embedding
// lookups that see it put the next row at each listed position.
extern thread_local VisionSplice* g_vision_fwd;

void splice_vision(const GenerateRequest& request, const ModelConfig& config,
                   const WeightMap& weights, const std::vector<int32_t>& tokens);
// {encoder outputs of the images that produced rows, pad positions}.
std::pair<std::vector<mx::array>, std::vector<int32_t>> encode_vision_images(
    const GenerateRequest& request, const ModelConfig& config, const WeightMap& weights,
    const std::vector<int32_t>& tokens);

}  // namespace quon
