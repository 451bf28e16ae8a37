// Speech to text from an audio file: the process-wide speech model, features, encoder, greedy
// token-and-duration decoding and the text of the token pieces. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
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

// Runs one bounded piece of a transcription's array work and returns when it is done, letting
// its error escape. A server hands the pieces to its model thread, where they take turns with
// the thread's own steps.
using StepRunner = std::function<void(const std::function<void()>&)>;

// How a long recording is encoded: in windows of `window_frames` feature frames (10 ms each),
// each read with `context_frames` more on both sides (the reach of the encoder's convolutions
// over its layers) that are then dropped, so memory stays that of one window and time grows
// with the length. A recording of at most window + context frames is one window. Both are
// multiples of the encoder's 8-fold subsampling. Each layer of a window is run in pieces of
// `piece_frames` encoder frames (80 ms each) a stage, which give the layer's output bit for
// bit, so that a piece holds the step runner's thread for a bounded time.
struct TranscribeOptions {
  StepRunner run_step;      // empty: the pieces run on the calling thread
  int64_t max_seconds = 0;  // longer recordings are refused (AudioInputError 413); 0: no bound
  int32_t window_frames = 6000;
  int32_t context_frames = 800;
  int32_t piece_frames = 128;
  // Encoder frames the greedy walk reads in one piece: a frame's steps are many small products,
  // so that 16 frames hold the thread about as long as one layer stage over 128.
  int32_t walk_frames = 16;
  // Asked on the calling thread before every piece: once it answers true (nobody waits for the
  // text any more), nothing more is run and TranscriptionAbandoned is thrown.
  std::function<bool()> abandoned;
};

// A transcription stopped because `TranscribeOptions::abandoned` said nobody waits for it.
class TranscriptionAbandoned : public std::runtime_error {
 public:
  TranscriptionAbandoned() : std::runtime_error("transcription abandoned") {}
};

// Shortest recording the encoder takes: its stride-2 convolutions need three feature frames,
// which 20 ms of samples give.
inline constexpr int32_t kMinAudioMs = 20;

TranscriptionResult transcribe(const std::string& path, const STTConfig& config);
// As above, with recordings shorter than kMinAudioMs refused (AudioInputError 400), the
// encoder run window by window and layer by layer in pieces through `options.run_step`, and the
// windows' frames decoded in one walk.
TranscriptionResult transcribe(const std::string& path, const STTConfig& config,
                               const TranscribeOptions& options);
std::vector<TranscriptionResult> transcribe_batch(const std::vector<std::string>& paths,
                                                  const STTConfig& config);
// Loaded on the first call from QETA_STT_MODEL when that is set (to any value), else from the
// settings' model; later calls return the same model whatever they pass. A failed load throws
// and is tried again by the next call.
stt::parakeet::ParakeetModel& stt_model_singleton(const STTConfig& config);
// What keeps the speech model from loading, told before any upload: the weights file the
// loader would open (QETA_STT_MODEL, else the settings' model) that does not exist, or its
// missing vocabulary file, with how to point QETA_STT_MODEL at a model. Empty when both exist.
std::string speech_model_problem(const STTConfig& config);

namespace stt::parakeet {

struct PipelineResult {
  mx::array encoded = placeholder();
  std::string text;
};

// The encoder's inputs are used unscaled (factor 1); the position table covers at least the
// utterance's encoder frames.
PipelineResult run_pipeline(ParakeetModel& model, const mx::array& features);
// The windowed pipeline of `transcribe`. `encoded` is the windows' kept frames joined when
// `keep_encoded` (tests), else left empty so that a long recording never holds them all.
PipelineResult run_windowed_pipeline(ParakeetModel& model, const mx::array& features,
                                     const TranscribeOptions& options, bool keep_encoded = false);
std::string decode_tokens(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab);

}  // namespace stt::parakeet
}  // namespace yul::audio
