#include "win-tarvo-server/media/audio/transcribe.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "win-tarvo-server/media/audio/audio_features.h"
#include "win-tarvo-server/media/audio/conformer.h"
#include "win-tarvo-server/media/audio/tdt_decode.h"

namespace yul::audio {

namespace {

std::mutex& model_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

stt::parakeet::ParakeetModel& stt_model_singleton(const STTConfig& config) {
  // A once flag that a failed load leaves unset: callers wait for the one load in progress.
  static std::unique_ptr<stt::parakeet::ParakeetModel> slot;
  std::lock_guard<std::mutex> lock(model_mutex());
  if (!slot) {
    const char* env = std::getenv("QETA_STT_MODEL");
    const std::string source = env != nullptr ? std::string(env) : config.model;
    slot = std::make_unique<stt::parakeet::ParakeetModel>(stt::parakeet::load_parakeet(source));
  }
  return *slot;
}

TranscriptionResult transcribe(const std::string& path, const STTConfig& config) {
  const auto start = std::chrono::steady_clock::now();
  stt::parakeet::ParakeetModel& model = stt_model_singleton(config);
  mx::array wave = load_audio(path, config.sample_rate);
  const int n = wave.shape(0);
  mel::MelArgs args;
  args.sample_rate = config.sample_rate;
  args.n_fft = config.n_fft;
  args.n_mels = config.n_mels;
  args.preemph = 0.97f;
  mx::array features = mel::log_mel_spectrogram(wave, args);
  stt::parakeet::PipelineResult piped = stt::parakeet::run_pipeline(model, features);
  const auto end = std::chrono::steady_clock::now();
  TranscriptionResult result;
  result.text = std::move(piped.text);
  result.elapsed_seconds = static_cast<float>(
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
      1e9);
  result.audio_seconds = static_cast<float>(n) / static_cast<float>(config.sample_rate);
  result.speedup =
      result.elapsed_seconds > 0.0f ? result.audio_seconds / result.elapsed_seconds : 0.0f;
  return result;
}

std::vector<TranscriptionResult> transcribe_batch(const std::vector<std::string>& paths,
                                                  const STTConfig& config) {
  std::vector<TranscriptionResult> results;
  results.reserve(paths.size());
  for (const std::string& path : paths) results.push_back(transcribe(path, config));
  return results;
}

namespace stt::parakeet {

namespace {

constexpr int32_t kModelWidth = 1024;
constexpr int32_t kFirstTableFrames = 512;

// The process's position table, replaced by a longer one when an utterance needs more frames.
std::shared_ptr<const PosEncodingState> pos_table(int32_t frames) {
  static std::mutex m;
  static std::shared_ptr<const PosEncodingState> table;
  std::lock_guard<std::mutex> lock(m);
  if (!table || table->max_len < frames) {
    int32_t len = table ? table->max_len : kFirstTableFrames;
    while (len < frames) len *= 2;
    table = std::make_shared<const PosEncodingState>(make_pos_encoding(kModelWidth, len, false));
  }
  return table;
}

// At least the encoder frames of `frames` feature frames: three stride-2 stages with padding 1
// give the most frames with single-tap kernels.
int32_t encoder_frames(int32_t frames) {
  for (int i = 0; i < 3; ++i) frames = (frames + 2 - 1) / 2 + 1;
  return frames;
}

}  // namespace

PipelineResult run_pipeline(ParakeetModel& model, const mx::array& features) {
  const std::shared_ptr<const PosEncodingState> table =
      pos_table(encoder_frames(features.shape(1)));
  ConformerWeights weights;
  weights.subsampling = &model.subsampling;
  weights.pos_enc = table.get();
  weights.layers = model.layers;
  EncoderOutput enc = conformer_forward(features, weights);
  TDTConfig config;
  config.blank_id = model.joint.num_classes - 7;
  config.durations = {0, 1, 2, 3, 4, 5};
  config.max_symbols_per_step = 10;
  config.frame_seconds = 0.04f;
  std::vector<TDTToken> tokens =
      tdt_greedy_decode(enc.encoded, config, model.embed, model.lstm, model.joint);
  std::vector<int32_t> ids;
  ids.reserve(tokens.size());
  for (const TDTToken& t : tokens) ids.push_back(t.id);
  PipelineResult out;
  out.encoded = enc.encoded;
  out.text = model.vocab.empty() ? std::string() : decode_tokens(ids, model.vocab);
  return out;
}

std::string decode_tokens(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab) {
  static const std::string kMark = "\xE2\x96\x81";
  std::string text;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    std::string piece = vocab[static_cast<size_t>(id)];
    if (piece.size() >= 4 && piece.starts_with("<|") && piece.ends_with("|>")) continue;
    if (piece == "<unk>" || piece == "<pad>") continue;
    if (piece.size() >= 3) {
      size_t pos = 0;
      while ((pos = piece.find(kMark, pos)) != std::string::npos) {
        piece.replace(pos, kMark.size(), " ");
        pos += 1;
      }
    }
    text += piece;
  }
  return text;
}

}  // namespace stt::parakeet
}  // namespace yul::audio
