// Transcription from a file: the process's speech model (loaded once, the environment first, a
// failed load tried again), the pipeline's text against the torch transcription and the
// batch form.
#include "win-tarvo-server/media/audio/transcribe.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/media/audio/audio_features.h"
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

}  // namespace
}  // namespace yul::audio
