// The vision splice.
#include "win-tarvo-server/generate/engine/vision_splice.h"

#include <cstdio>

#include "win-tarvo-server/media/vision_registry.h"

namespace quon {

// Turns a request's images into rows and hands them to the next prefill through a thread-local
// pointer. splice_vision has encode_vision_images collect the encoder rows and the pad positions,
// and arms the pointer only when the two counts agree. The rows live in t_splice and the pointer
// merely refers to them, so the prefill must run on the same thread, before another splice
// overwrites them.
thread_local VisionSplice* g_vision_fwd = nullptr;

namespace {
thread_local VisionSplice t_splice;
}  // namespace

std::pair<std::vector<mx::array>, std::vector<int32_t>> encode_vision_images(
    const GenerateRequest& request, const ModelConfig& config, const WeightMap& weights,
    const std::vector<int32_t>& tokens) {
  const VisionSpec spec = effective_vision_spec(config);
  std::vector<int32_t> positions;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == spec.image_token_id) positions.push_back(static_cast<int32_t>(i));
  }
  // Looked up before the check for images, so an unknown vision type throws even for a request
  // without any.
  const VisionEncoderFn& encoder = VisionEncoderRegistry::instance().get(config.vision_model_type);
  std::vector<mx::array> outputs;
  if (!request.vision) return {outputs, positions};
  int index = 0;
  for (const ProcessedImage& image : request.vision->images) {
    const mx::array& px = image.pixels;
    int d[5];
    for (int k = 0; k < 5; ++k) d[k] = k < px.ndim() ? px.shape(k) : -1;
    std::fprintf(stderr, "[mlx-tarvo] vision: image %d pixels ndim=%d [%d,%d,%d,%d,%d] pads=%zu\n",
                 index, px.ndim(), d[0], d[1], d[2], d[3], d[4], positions.size());
    VisionEncoderResult result = encoder(px, spec, weights);
    // Any other result is left out, so its rows are missing from the total that splice_vision
    // compares.
    if (result.embeddings.ndim() == 2 && result.embeddings.shape(0) >= 1) {
      outputs.push_back(std::move(result.embeddings));
    }
    ++index;
  }
  return {outputs, positions};
}

void splice_vision(const GenerateRequest& request, const ModelConfig& config,
                   const WeightMap& weights, const std::vector<int32_t>& tokens) {
  if (!request.vision || config.vision_model_type.empty()) return;
  auto [outputs, positions] = encode_vision_images(request, config, weights, tokens);
  int64_t total = 0;
  for (const mx::array& a : outputs) total += a.shape(0);
  // With no pads and no rows the totals would agree at 0, so the empty case is ruled out first;
  // once armed, row i belongs to positions[i].
  if (!positions.empty() && total == static_cast<int64_t>(positions.size())) {
    t_splice.rows = outputs.size() == 1 ? outputs[0] : mx::concatenate(outputs, 0);
    t_splice.positions = std::move(positions);
    g_vision_fwd = &t_splice;
    return;
  }
  std::fprintf(stderr,
               "[mlx-tarvo] vision mismatch: %d pad tokens vs %d encoder rows \u2014 splicing "
               "disabled\n",
               static_cast<int>(positions.size()), static_cast<int>(total));
}

}  // namespace quon
