// Speech to text from an audio file: the process-wide speech model, features, encoder, greedy
// token-and-duration decoding and the text of the token pieces. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/media/audio/parakeet_model.h"

namespace yul::audio {

struct STTConfig {
  std::string model = "mlx-community/parakeet-tdt-0.6b-v3";
  int32_t sample_rate = 16000;
  int32_t n_fft = 512;
  int32_t n_mels = 80;
  float preemph = 0.97f;
};

struct TranscriptionResult {
  std::string text;
  float elapsed_seconds = 0.0f;
  float audio_seconds = 0.0f;
  float speedup = 0.0f;
};

TranscriptionResult transcribe(const std::string& path, const STTConfig& config);
std::vector<TranscriptionResult> transcribe_batch(const std::vector<std::string>& paths,
                                                  const STTConfig& config);
// Loaded on the first call from QETA_STT_MODEL when that is set (to any value), else from the
// settings' model; later calls return the same model whatever they pass. A failed load throws
// and is tried again by the next call.
stt::parakeet::ParakeetModel& stt_model_singleton(const STTConfig& config);

namespace stt::parakeet {

struct PipelineResult {
  mx::array encoded = placeholder();
  std::string text;
};

// The encoder's inputs are used unscaled (factor 1); the position table covers at least the
// utterance's encoder frames.
PipelineResult run_pipeline(ParakeetModel& model, const mx::array& features);
std::string decode_tokens(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab);

}  // namespace stt::parakeet
}  // namespace yul::audio
