/*
 * Takes a recording through waveform, mel features, encoder and greedy walk to text, and times the
 * whole. The plain `transcribe` does this in one pass; the one with options cuts the encoder into
 * overlapping windows and sends the array work through a step runner, with one `TdtStream` joining
 * the windows' frames. Both share the process's model and a growing position table, each created
 * on demand under its own mutex.
 */
#include "win-tarvo-server/media/audio/transcribe.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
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
  // The lock is held through the load, so simultaneous first callers wait instead of loading
  // twice. It covers only the creation: callers use the returned model after the lock is gone.
  std::lock_guard<std::mutex> lock(model_mutex());
  if (!slot) {
    const char* env = std::getenv("QETA_STT_MODEL");
    const std::string source = env != nullptr ? std::string(env) : config.model;
    slot = std::make_unique<stt::parakeet::ParakeetModel>(stt::parakeet::load_parakeet(source));
  }
  return *slot;
}

std::string speech_model_problem(const STTConfig& config) {
  const char* env = std::getenv("QETA_STT_MODEL");
  // The source must be chosen exactly as in `stt_model_singleton`, or this would report on another
  // file than the one loaded. An empty variable still counts as set.
  const std::string source = env != nullptr ? std::string(env) : config.model;
  const std::string how =
      "; set QETA_STT_MODEL to a speech model's .safetensors file, with its token pieces in " +
      std::string(stt::parakeet::kVocabFileName) + " beside it";
  std::error_code ec;
  // With the error code overload, a path that can't be examined is reported as not found instead
  // of throwing.
  if (!std::filesystem::is_regular_file(source, ec)) {
    return "speech model file not found: " + (source.empty() ? "(empty)" : source) +
           (env != nullptr ? " (QETA_STT_MODEL)" : " (the default; QETA_STT_MODEL is not set)") +
           how;
  }
  const std::filesystem::path vocab =
      std::filesystem::path(source).parent_path() / stt::parakeet::kVocabFileName;
  if (!std::filesystem::is_regular_file(vocab, ec)) {
    return "speech model vocabulary file not found: " + vocab.string() + how;
  }
  return {};
}

namespace {

TranscriptionResult finish(std::string text, int64_t samples, const STTConfig& config,
                           std::chrono::steady_clock::time_point start) {
  const auto end = std::chrono::steady_clock::now();
  TranscriptionResult result;
  result.text = std::move(text);
  result.elapsed_seconds = static_cast<float>(
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
      1e9);
  result.audio_seconds = static_cast<float>(samples) / static_cast<float>(config.sample_rate);
  // Seconds of audio per second of work: 30 s transcribed in 1.5 s gives 20. A zero elapsed time
  // gives 0 instead of a division by zero.
  result.speedup =
      result.elapsed_seconds > 0.0f ? result.audio_seconds / result.elapsed_seconds : 0.0f;
  return result;
}

mel::MelArgs mel_args(const STTConfig& config) {
  mel::MelArgs args;
  args.sample_rate = config.sample_rate;
  args.n_fft = config.n_fft;
  args.n_mels = config.n_mels;
  args.preemph = 0.97f;
  return args;
}

}  // namespace

TranscriptionResult transcribe(const std::string& path, const STTConfig& config) {
  const auto start = std::chrono::steady_clock::now();
  // The clock is already running, so the first call's elapsed time includes loading the model. A
  // model that fails to load ends the call before the audio is read.
  stt::parakeet::ParakeetModel& model = stt_model_singleton(config);
  mx::array wave = load_audio(path, config.sample_rate);
  const int n = wave.shape(0);
  mx::array features = mel::log_mel_spectrogram(wave, mel_args(config));
  stt::parakeet::PipelineResult piped = stt::parakeet::run_pipeline(model, features);
  return finish(std::move(piped.text), n, config, start);
}

namespace {

// The options' runner, or the calling thread, after asking whether anyone still waits.
StepRunner piece_runner(const TranscribeOptions& options) {
  // The runner keeps a reference to the options, which must outlive it. The question is asked
  // here, outside `run_step`, so the exception rises on the calling thread and the piece is never
  // handed over.
  return [&options](const std::function<void()>& piece) {
    if (options.abandoned && options.abandoned()) throw TranscriptionAbandoned();
    if (options.run_step) {
      options.run_step(piece);
    } else {
      piece();
    }
  };
}

}  // namespace

TranscriptionResult transcribe(const std::string& path, const STTConfig& config,
                               const TranscribeOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  stt::parakeet::ParakeetModel& model = stt_model_singleton(config);
  const int64_t max_samples = options.max_seconds * config.sample_rate;
  int64_t n = 0;
  mx::array features = stt::parakeet::placeholder();
  {
    // The waveform is let go once its features exist.
    mx::array wave = load_audio(path, config.sample_rate, max_samples);
    n = wave.shape(0);
    // At 16000 Hz the least is 320 samples. A clip of 319 is refused, and the message's whole
    // division reports it as 19 ms.
    const int64_t least = static_cast<int64_t>(kMinAudioMs) * config.sample_rate / 1000;
    if (n < least) {
      throw AudioInputError(
          400, "audio too short: " + std::to_string(n * 1000 / config.sample_rate) +
                   " ms, the shortest transcribed is " + std::to_string(kMinAudioMs) + " ms");
    }
    const StepRunner run = piece_runner(options);
    features = mel::log_mel_spectrogram(wave, mel_args(config), run);
    // Evaluating inside a piece keeps this work on the runner's thread, and doing it before the
    // block ends means the features are finished when the waveform goes.
    run([&] { mx::eval(features); });
  }
  stt::parakeet::PipelineResult piped =
      stt::parakeet::run_windowed_pipeline(model, features, options);
  return finish(std::move(piped.text), n, config, start);
}

std::vector<TranscriptionResult> transcribe_batch(const std::vector<std::string>& paths,
                                                  const STTConfig& config) {
  std::vector<TranscriptionResult> results;
  results.reserve(paths.size());
  // Files are done one after another, and the first error ends the batch, losing the results
  // already gathered.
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
  // Doubling keeps rebuilds rare: from 512, a need of 1500 frames builds a table of 2048. Callers
  // still holding the shorter table keep it alive through their own pointer.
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
  // For example, 100 feature frames give 51, then 27, then 15. Too high an estimate only lengthens
  // the table, while too low a one would leave frames without positions.
  for (int i = 0; i < 3; ++i) frames = (frames + 2 - 1) / 2 + 1;
  return frames;
}

TDTConfig tdt_config(const ParakeetModel& model) {
  TDTConfig config;
  // The outputs are the tokens, the blank, then one per duration. With 1031 classes the blank is
  // 1024 and the six durations are 1025 to 1030, so the 7 must change together with the list
  // below.
  config.blank_id = model.joint.num_classes - 7;
  config.durations = {0, 1, 2, 3, 4, 5};
  config.max_symbols_per_step = 10;
  config.frame_seconds = 0.04f;
  return config;
}

std::string text_of(const ParakeetModel& model, const std::vector<TDTToken>& tokens) {
  std::vector<int32_t> ids;
  ids.reserve(tokens.size());
  for (const TDTToken& t : tokens) ids.push_back(t.id);
  return model.vocab.empty() ? std::string() : decode_tokens(ids, model.vocab);
}

}  // namespace

PipelineResult run_pipeline(ParakeetModel& model, const mx::array& features) {
  const std::shared_ptr<const PosEncodingState> table =
      pos_table(encoder_frames(features.shape(1)));
  ConformerWeights weights;
  weights.subsampling = &model.subsampling;
  // The weights hold only a raw pointer, so `table` must stay in scope for the forward pass:
  // another call may replace the shared table meanwhile.
  weights.pos_enc = table.get();
  weights.layers = model.layers;
  EncoderOutput enc = conformer_forward(features, weights);
  const TDTConfig config = tdt_config(model);
  std::vector<TDTToken> tokens =
      tdt_greedy_decode(enc.encoded, config, model.embed, model.lstm, model.joint);
  PipelineResult out;
  out.encoded = enc.encoded;
  out.text = text_of(model, tokens);
  return out;
}

PipelineResult run_windowed_pipeline(ParakeetModel& model, const mx::array& features,
                                     const TranscribeOptions& options, bool keep_encoded) {
  constexpr int32_t kSubsampling = 8;
  const StepRunner run = piece_runner(options);
  const int32_t frames = features.shape(1), bands = features.shape(2);
  // Both lengths are rounded down to multiples of 8 so that window edges fall on encoder frame
  // boundaries: 6005 becomes 6000. The lower bounds keep the window from being 0, which would
  // stall the loop, and the context from being negative.
  const int32_t window =
      std::max(kSubsampling, options.window_frames / kSubsampling * kSubsampling);
  const int32_t context = std::max(0, options.context_frames / kSubsampling * kSubsampling);
  const int32_t piece_rows = std::max(1, options.piece_frames);
  const int32_t walk_rows = std::max(1, options.walk_frames);
  const TDTConfig config = tdt_config(model);
  TdtStream walk(config, model.embed, model.lstm, model.joint);
  std::vector<TDTToken> tokens;
  std::vector<mx::array> kept;
  // One window covers a recording up to window + context frames, as one pass over it would.
  const int32_t stride = frames <= window + context ? std::max(frames, 1) : window;
  for (int32_t s = 0; s < frames; s += stride) {
    const int32_t lo = std::max(0, s - context);
    const bool last = s + stride >= frames;
    // With 13000 frames, window 6000 and context 800, the windows read 0 to 6800, 5200 to 12800
    // and 11200 to 13000. The last one always runs to the end of the features.
    const int32_t hi = last ? frames : std::min(frames, s + stride + context);
    mx::array x = placeholder();
    mx::array pos = placeholder();
    run([&] {
      const mx::array piece = mx::slice(features, {0, lo, 0}, {1, hi, bands});
      x = dw_striding_subsample(piece, model.subsampling);
      const std::shared_ptr<const PosEncodingState> table = pos_table(x.shape(1));
      auto [scaled, p] = apply_pos_encoding(x, *table);
      x = scaled;
      pos = p;
      // Evaluated here so that the work is done within this piece and not later, on whichever
      // thread first needs the values.
      mx::eval(x, pos);
    });
    for (const ConformerBlockWeights& block : model.layers) {
      x = conformer_block_in_pieces(x, block, pos, piece_rows, run);
    }
    // The encoder frames of this window's own feature frames, without its context.
    const int32_t first = (s - lo) / kSubsampling;
    // In a window starting at 6000 with 800 frames of context, the first 100 encoder frames are
    // dropped and the next 750 kept. The last window keeps all that remain, since the recording's
    // length need not be a multiple of 8.
    const int32_t count = last ? x.shape(1) - first : stride / kSubsampling;
    mx::array own = x;
    run([&] {
      own = mx::slice(x, {0, first, 0}, {1, first + count, x.shape(2)});
      mx::eval(own);
    });
    x = placeholder();
    pos = placeholder();
    // The walk is array work too, a piece at a time: its small products then never run on
    // the calling thread, whose kernels' per-thread buffers would stay with it.
    for (int32_t f = 0; f < count; f += walk_rows) {
      const int32_t end = std::min(count, f + walk_rows);
      // Pieces must reach the walk in recording order, as it counts frames from those given so
      // far. A window of 750 frames in runs of 16 takes 47 pieces, the last of 14.
      run([&] { walk.feed(mx::slice(own, {0, f, 0}, {1, end, own.shape(2)}), tokens); });
    }
    if (keep_encoded) kept.push_back(own);
  }
  PipelineResult out;
  if (keep_encoded && !kept.empty()) {
    out.encoded = kept.size() == 1 ? kept[0] : mx::concatenate(kept, 1);
  }
  out.text = text_of(model, tokens);
  return out;
}

std::string decode_tokens(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab) {
  static const std::string kMark = "\xE2\x96\x81";
  std::string text;
  for (int32_t id : ids) {
    // Ids without a vocabulary entry add nothing to the text; the negative check comes first
    // because the cast would turn such an id into a huge index.
    if (id < 0 || static_cast<size_t>(id) >= vocab.size()) continue;
    std::string piece = vocab[static_cast<size_t>(id)];
    // The length check keeps "<|>" as text: its single bar would otherwise serve as both the
    // opening and the closing of a special token.
    if (piece.size() >= 4 && piece.starts_with("<|") && piece.ends_with("|>")) continue;
    if (piece == "<unk>" || piece == "<pad>") continue;
    if (piece.size() >= 3) {
      size_t pos = 0;
      while ((pos = piece.find(kMark, pos)) != std::string::npos) {
        // Each mark becomes one space, and the search resumes just after it. The text isn't
        // trimmed, so a first piece that begins with the mark leaves a leading space.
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
