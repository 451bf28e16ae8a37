// Transcription from a file: the process's speech model (loaded once, the environment first, a
// failed load tried again), the pipeline's text against the torch transcription and the
// batch form.
#include "win-tarvo-server/media/audio/transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/media/audio/audio_features.h"
#include "win-tarvo-server/media/audio/tdt_decode.h"
#include "win-tarvo-server/media/audio/testdata/speech_fixture.h"

namespace yul::audio {
namespace {

namespace fs = std::filesystem;
using speech_test::fixture_dir;

std::string reference_text() {
  return nlohmann::json::parse(testkit::read_file(fixture_dir() / "ref.json"))["text"];
}

TEST(Transcribe, LoadsOnceFromTheEnvironmentFirstAndRetriesAFailedLoad) {
  REQUIRE_SPEECH_FIXTURES();
  const std::string wav = (fixture_dir() / "short_16k.wav").string();
  testkit::TempDir tmp("stt-load");
  // Weights without their vocabulary file beside them.
  fs::copy_file(speech_test::model_file(), tmp.path() / "model.safetensors");
  STTConfig good;
  good.model = speech_test::model_file().string();
  {
    testkit::ScopedEnv env("QETA_STT_MODEL", (tmp.path() / "model.safetensors").c_str());
    try {
      transcribe(wav, good);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "load_parakeet: missing vocabulary file: " + (tmp.path() / "vocab.txt").string());
    }
  }
  {
    // An empty value is a value: it is what the loader gets, not the settings' model.
    testkit::ScopedEnv env("QETA_STT_MODEL", "");
    EXPECT_THROW(transcribe(wav, good), std::runtime_error);
  }
  STTConfig other;
  other.model = (tmp.path() / "absent.safetensors").string();
  TranscriptionResult first;
  {
    testkit::ScopedEnv env("QETA_STT_MODEL", speech_test::model_file().c_str());
    first = transcribe(wav, other);
  }
  EXPECT_EQ(first.text, reference_text());
  EXPECT_FALSE(first.text.empty());
  EXPECT_GT(first.elapsed_seconds, 0.0f);
  EXPECT_FLOAT_EQ(first.audio_seconds,
                  static_cast<float>(load_audio(wav, 16000).shape(0)) / 16000.0f);
  EXPECT_FLOAT_EQ(first.speedup, first.audio_seconds / first.elapsed_seconds);
  // Later changes of the variable or the settings are ignored.
  testkit::ScopedEnv env("QETA_STT_MODEL", (tmp.path() / "model.safetensors").c_str());
  stt::parakeet::ParakeetModel& model = stt_model_singleton(other);
  EXPECT_EQ(&model, &stt_model_singleton(good));
  EXPECT_FALSE(model.vocab.empty());

  EXPECT_TRUE(transcribe_batch({}, other).empty());
  const std::string bad = (tmp.path() / "model.safetensors").string();
  try {
    transcribe_batch({wav, bad}, other);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ffmpeg failed on: " + bad);
  }
  // Without pieces the text is empty; the encoder output is still there (one layer is enough).
  stt::parakeet::ParakeetModel bare = model;
  bare.vocab.clear();
  bare.layers.resize(1);
  mel::MelArgs args;
  stt::parakeet::PipelineResult piped =
      stt::parakeet::run_pipeline(bare, mel::log_mel_spectrogram(load_audio(wav, 16000), args));
  EXPECT_EQ(piped.text, "");
  EXPECT_EQ(piped.encoded.ndim(), 3);
}

// A 16 kHz mono 16-bit WAV of `samples` samples of a 440 Hz tone.
fs::path tone_wav(const fs::path& dir, const std::string& name, int32_t samples) {
  std::string data;
  for (int32_t k = 0; k < samples; ++k) {
    const auto v = static_cast<int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * k / 16000.0));
    data += static_cast<char>(v & 0xFF);
    data += static_cast<char>((v >> 8) & 0xFF);
  }
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::string header = "RIFF" + u32(36 + static_cast<uint32_t>(data.size())) + "WAVEfmt " +
                             u32(16) + std::string("\x01\x00\x01\x00", 4) + u32(16000) +
                             u32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" +
                             u32(static_cast<uint32_t>(data.size()));
  const fs::path path = dir / name;
  testkit::write_file(path, header + data);
  return path;
}

stt::parakeet::ParakeetModel& fixture_model() {
  testkit::ScopedEnv env("QETA_STT_MODEL", speech_test::model_file().c_str());
  return stt_model_singleton(STTConfig{});
}

// Faults of the recording itself are the sender's (400, or 413 past the bound), each saying
// what is wrong; the shortest clip the encoder takes is transcribed.
TEST(Transcribe, FaultsOfTheRecordingAreTheSenders) {
  REQUIRE_SPEECH_FIXTURES();
  fixture_model();
  testkit::TempDir tmp("stt-faults");
  const fs::path notes = tmp.path() / "notes.wav";
  testkit::write_file(notes, "this is not audio");
  TranscribeOptions bounded;
  bounded.max_seconds = 1;
  struct Case {
    fs::path file;
    TranscribeOptions options;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {notes, {}, 400, "ffmpeg failed on: " + notes.string()},
      {tone_wav(tmp.path(), "10ms.wav", 160),
       {},
       400,
       "audio too short: 10 ms, the shortest transcribed is 20 ms"},
      {tone_wav(tmp.path(), "19ms.wav", 319),
       {},
       400,
       "audio too short: 19 ms, the shortest transcribed is 20 ms"},
      {tone_wav(tmp.path(), "1.5s.wav", 24000), bounded, 413,
       "the recording is longer than the server transcribes (at most 1 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      transcribe(c.file.string(), STTConfig{}, c.options);
      ADD_FAILURE() << "no error";
    } catch (const AudioInputError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_NO_THROW(transcribe(tone_wav(tmp.path(), "20ms.wav", 320).string(), STTConfig{}, {}));
  EXPECT_NO_THROW(transcribe(tone_wav(tmp.path(), "1s.wav", 16000).string(), STTConfig{}, bounded));
}

// The pieces one layer of a window of `frames` encoder frames takes in runs of `rows`: the
// feed-forward and projections, the position rows (2 frames - 1), the joined keys, the
// attention, the padded gate, the convolution and second feed-forward, the joined output.
int layer_pieces(int frames, int rows) {
  auto runs = [rows](int n) { return (n + rows - 1) / rows; };
  return runs(frames) + runs(2 * frames - 1) + 1 + runs(frames) + 1 + runs(frames) + 1;
}

// One window for a recording up to the window and its context: exactly the one-pass pipeline.
// In many windows the kept frames tile the recording (as many as one pass gives) and the walk
// over them, piece by piece, gives the tokens of one walk over their concatenation. Every
// piece of array work goes through the step runner.
TEST(Transcribe, WindowsTileTheRecordingAndOneWalkReadsThem) {
  REQUIRE_SPEECH_FIXTURES();
  stt::parakeet::ParakeetModel& model = fixture_model();
  const mx::array features = mel::log_mel_spectrogram(
      load_audio((fixture_dir() / "short_16k.wav").string(), 16000), mel::MelArgs{});
  const int32_t frames = features.shape(1);
  ASSERT_GT(frames, 48);
  const stt::parakeet::PipelineResult whole = stt::parakeet::run_pipeline(model, features);
  int steps = 0;
  TranscribeOptions one;
  one.run_step = [&](const std::function<void()>& f) {
    ++steps;
    f();
  };
  one.window_frames = frames - 8;
  one.context_frames = 8;
  const stt::parakeet::PipelineResult single =
      stt::parakeet::run_windowed_pipeline(model, features, one, true);
  const int encoded = whole.encoded.shape(1);
  EXPECT_EQ(steps, 2 + static_cast<int>(model.layers.size()) * layer_pieces(encoded, 128) + 1);
  EXPECT_EQ(speech_test::max_abs_diff(single.encoded, whole.encoded), 0.0);
  EXPECT_EQ(single.text, whole.text);
  EXPECT_EQ(single.text, reference_text());

  TranscribeOptions many;
  many.window_frames = 16;
  many.context_frames = 8;
  const stt::parakeet::PipelineResult pieces =
      stt::parakeet::run_windowed_pipeline(model, features, many, true);
  ASSERT_EQ(pieces.encoded.shape(1), whole.encoded.shape(1));
  stt::parakeet::TDTConfig config;
  config.blank_id = model.joint.num_classes - 7;
  config.durations = {0, 1, 2, 3, 4, 5};
  std::vector<int32_t> ids;
  for (const auto& t : stt::parakeet::tdt_greedy_decode(pieces.encoded, config, model.embed,
                                                        model.lstm, model.joint)) {
    ids.push_back(t.id);
  }
  EXPECT_EQ(pieces.text, stt::parakeet::decode_tokens(ids, model.vocab));
}

// A layer cut into runs of frames (down to one frame a piece) is the whole layer bit for bit:
// in one window, against the one-pass pipeline's encoder output and text, and in many windows,
// against the same windows with one run a stage.
TEST(Transcribe, LayerPiecesGiveTheWholeLayersBits) {
  REQUIRE_SPEECH_FIXTURES();
  // A layer's pieces meet only that layer's own arrays: two of them show it as well as all.
  stt::parakeet::ParakeetModel model = fixture_model();
  model.layers.resize(2);
  const mx::array features = mel::log_mel_spectrogram(
      load_audio((fixture_dir() / "spoken_16k.wav").string(), 16000), mel::MelArgs{});
  const int32_t frames = features.shape(1);
  const stt::parakeet::PipelineResult whole = stt::parakeet::run_pipeline(model, features);
  const int encoded = whole.encoded.shape(1);
  ASSERT_GT(encoded, 24);
  ASSERT_FALSE(whole.text.empty());
  for (const int32_t rows : {1, 16}) {
    SCOPED_TRACE(rows);
    int steps = 0;
    TranscribeOptions one;
    one.run_step = [&](const std::function<void()>& f) {
      ++steps;
      f();
    };
    one.window_frames = frames;
    one.context_frames = 8;
    one.piece_frames = rows;
    one.walk_frames = rows;
    const stt::parakeet::PipelineResult cut =
        stt::parakeet::run_windowed_pipeline(model, features, one, true);
    // The subsampling, the layers, the frame cut and the runs of the walk.
    EXPECT_EQ(steps, 2 + static_cast<int>(model.layers.size()) * layer_pieces(encoded, rows) +
                         (encoded + rows - 1) / rows);
    EXPECT_EQ(speech_test::max_abs_diff(cut.encoded, whole.encoded), 0.0);
    EXPECT_EQ(cut.text, whole.text);
  }
  TranscribeOptions many;
  many.window_frames = 96;
  many.context_frames = 40;
  many.piece_frames = 1000;
  const stt::parakeet::PipelineResult stages =
      stt::parakeet::run_windowed_pipeline(model, features, many, true);
  many.piece_frames = 5;
  const stt::parakeet::PipelineResult cut =
      stt::parakeet::run_windowed_pipeline(model, features, many, true);
  EXPECT_EQ(speech_test::max_abs_diff(cut.encoded, stages.encoded), 0.0);
  EXPECT_EQ(cut.text, stages.text);
}

// Once nobody waits for the text, nothing more runs: the transcription stops at the next piece
// (of the features, a layer or the walk) with TranscriptionAbandoned, having run exactly the
// pieces of a full run that came before that question.
TEST(Transcribe, AnAbandonedTranscriptionRunsNoMorePieces) {
  REQUIRE_SPEECH_FIXTURES();
  // The process's model with two of its layers for this test (every layer asks alike).
  stt::parakeet::ParakeetModel& model = fixture_model();
  const std::vector<stt::parakeet::ConformerBlockWeights> layers = model.layers;
  struct Restore {
    stt::parakeet::ParakeetModel& model;
    const std::vector<stt::parakeet::ConformerBlockWeights>& layers;
    ~Restore() { model.layers = layers; }
  } restore{model, layers};
  model.layers.resize(2);
  const std::string wav = (fixture_dir() / "spoken_16k.wav").string();
  std::string events;
  TranscribeOptions options;
  options.window_frames = 96;
  options.context_frames = 40;
  options.piece_frames = 16;
  options.run_step = [&](const std::function<void()>& f) {
    events += 'p';
    f();
  };
  size_t stop_at = std::string::npos;  // the question answered yes first
  size_t asked = 0;
  options.abandoned = [&] {
    events += '?';
    return asked++ >= stop_at;
  };
  const std::string text = transcribe(wav, STTConfig{}, options).text;
  const std::string full = events;
  const size_t questions = asked;
  ASSERT_GT(questions, 50u);
  // Every question comes before a piece.
  ASSERT_EQ(full.find("??"), std::string::npos);
  for (const size_t cut : {size_t{0}, size_t{1}, questions / 3, questions / 2, questions - 1}) {
    SCOPED_TRACE(cut);
    events.clear();
    asked = 0;
    stop_at = cut;
    EXPECT_THROW(transcribe(wav, STTConfig{}, options), TranscriptionAbandoned);
    size_t end = 0;
    for (size_t q = 0; q <= cut; ++q) end = full.find('?', end) + 1;
    EXPECT_EQ(events, full.substr(0, end));
  }
  stop_at = std::string::npos;
  asked = 0;
  EXPECT_EQ(transcribe(wav, STTConfig{}, options).text, text);
}

}  // namespace
}  // namespace yul::audio
