// Audio decoding through the real ffmpeg and the log-mel features against a numpy transcription
// of the same formulas; the mel bank against torchaudio's slaney-normalised HTK bank.
#include "win-tarvo-server/media/audio/audio_features.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/media/audio/testdata/speech_fixture.h"

namespace yul::audio {
namespace {

using speech_test::fixture_dir;
using speech_test::ref;
using tensor::testing::values;

// A mono 16-bit PCM WAV file of the given samples.
void write_wav(const std::filesystem::path& path, const std::vector<int16_t>& samples, int rate) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Two bytes for each 16-bit sample; this count goes into both the RIFF size and the data chunk
  // size.
  const auto bytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 header bytes plus the data. Four samples
  // are 8 data bytes, so 44 is written and the whole file is 52 bytes long.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  // A 16-byte format chunk follows: PCM, one channel, the rate, bytes per second, bytes per frame
  // and bits per sample. The integers go out in the host's byte order, which matches WAV on a
  // little-endian machine.
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * 2));
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

TEST(LoadAudio, ReadsSixteenKilohertzMonoExactlyAndResamplesOthers) {
  REQUIRE_SPEECH_FIXTURES();
  mx::array mono = load_audio((fixture_dir() / "spoken_16k.wav").string(), 16000);
  EXPECT_EQ(mono.dtype(), mx::float32);
  // The file is already at the requested rate, so the samples are compared for equality rather
  // than within a tolerance.
  EXPECT_EQ(values(mono), values(ref().at("samples_16k")));
  const double n16 = mono.shape(0);
  for (const char* name : {"spoken_8k_stereo.wav", "spoken_44k_stereo.wav"}) {
    SCOPED_TRACE(name);
    mx::array other = load_audio((fixture_dir() / name).string(), 16000);
    EXPECT_EQ(other.ndim(), 1);
    // A resampled recording is held to its length only: within 0.2 % of the 16 kHz one, plus 16
    // samples, which is 1 ms.
    EXPECT_NEAR(other.shape(0), n16, 0.002 * n16 + 16);
  }
}

TEST(LoadAudio, ExtremeSamplesAndFailures) {
  REQUIRE_SPEECH_FIXTURES();
  testkit::TempDir tmp("stt-audio");
  const std::filesystem::path& dir = tmp.path();
  write_wav(dir / "edge.wav", {-32768, 32767, 0, 1}, 16000);
  // Dividing by 32768 is exact in float32, so equality holds: -32768 gives -1, while 32767 stays
  // just below 1.
  EXPECT_EQ(values(load_audio((dir / "edge.wav").string(), 16000)),
            (std::vector<double>{-1.0, 0.999969482421875, 0.0, 1.0 / 32768}));
  // A path with a space and shell characters reaches the decoder as one argument.
  const auto odd = dir / "it's a $(name).wav";
  write_wav(odd, {100, -100}, 16000);
  EXPECT_EQ(load_audio(odd.string(), 16000).shape(0), 2);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // decoder opens it.
  std::ofstream(dir / "text.wav") << "not audio at all";
  try {
    load_audio((dir / "text.wav").string(), 16000);
    ADD_FAILURE() << "no error";
  } catch (const AudioInputError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(std::string(e.what()), "ffmpeg failed on: " + (dir / "text.wav").string());
  }
  {
    // The directory does not exist, so the lookup of the program finds nothing. The recording
    // itself is the valid one decoded above, which leaves the start of the program as the cause of
    // the error.
    testkit::ScopedEnv path("PATH", (dir / "nowhere").c_str());
    try {
      load_audio((dir / "edge.wav").string(), 16000);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // AudioInputError is a runtime_error too and would land in this handler, so the message is
      // what tells the two failures apart.
      EXPECT_EQ(std::string(e.what()), "ffmpeg not found");
    }
  }
}

TEST(LogMel, EqualsTheNumpyTranscriptionOnSpeech) {
  REQUIRE_SPEECH_FIXTURES();
  mx::array wave = ref().at("samples_16k");
  mx::array feats = mel::log_mel_spectrogram(wave, mel::MelArgs{});
  // One frame for each hop of 160 samples (10 ms), plus one, because the signal is padded by half
  // an FFT on both sides.
  EXPECT_EQ(feats.shape(), (mx::Shape{1, 1 + wave.shape(0) / 160, 80}));
  EXPECT_LT(speech_test::max_abs_diff(feats, ref().at("features_spoken")), 1e-5);
  mx::array second = mx::random::normal({16000}, mx::float32, 0.0f, 0.1f, mx::random::key(3));
  EXPECT_EQ(mel::log_mel_spectrogram(second, mel::MelArgs{}).shape(), (mx::Shape{1, 101, 80}));
}

// A recording longer than one run of samples (about 65 s) and of frames (about 10 s) is made in
// runs whose joins are invisible: the features equal those of one pre-emphasis and one
// spectrum over the whole.
TEST(LogMel, RunsOfFramesJoinWithoutASeam) {
  // 90 s are 1,440,000 samples, hence 1 + 1,440,000 / 160 = 9001 frames, enough to cross both run
  // lengths.
  mx::array wave = mx::random::normal({16000 * 90}, mx::float32, 0.0f, 0.1f, mx::random::key(5));
  const mel::MelArgs args;
  mx::array spec = mel::stft(mel::apply_preemph(wave, args.preemph), args.n_fft, 160, 400);
  mx::array mag = mx::abs(spec);
  // The small constant keeps the logarithm finite where a band has no power.
  mx::array logs = mx::log(
      mx::add(mx::matmul(mel::mel_filters(16000, 512, 80), mx::transpose(mx::multiply(mag, mag))),
              mx::array(1e-5f)));
  // Before the final transpose the bands are rows and the frames are axis 1, so mean and variance
  // are taken per band over the whole recording, not per run.
  mx::array centred = mx::subtract(logs, mx::mean(logs, 1, true));
  mx::array var = mx::mean(mx::multiply(centred, centred), 1, true);
  mx::array want = mx::expand_dims(
      mx::transpose(mx::divide(centred, mx::add(mx::sqrt(var), mx::array(1e-5f)))), 0);
  mx::array got = mel::log_mel_spectrogram(wave, args);
  ASSERT_EQ(got.shape(), (mx::Shape{1, 9001, 80}));
  // The tolerance is zero: a join that changed even the last bit of one value would fail.
  EXPECT_EQ(speech_test::max_abs_diff(got, want), 0.0);
}

TEST(LogMel, EdgeCasesOfTheParts) {
  mx::array six({1.f, 2.f, 3.f, 4.f, 5.f, 6.f});
  // With six samples and a pad of 2, the front gets x[1..2] = 2, 3 and the back x[3..4] = 4, 5. A
  // mirrored pad would give 3, 2 and 5, 4.
  EXPECT_EQ(values(mel::reflect_pad(six, 2)), (std::vector<double>{2, 3, 1, 2, 3, 4, 5, 6, 4, 5}));
  const std::vector<double> hann = values(mel::hanning(4));
  ASSERT_EQ(hann.size(), 4u);
  EXPECT_NEAR(hann[0], 0.0, 1e-7);
  EXPECT_NEAR(hann[1], 0.5, 1e-7);
  EXPECT_NEAR(hann[2], 1.0, 1e-7);
  EXPECT_NEAR(hann[3], 0.5, 1e-7);
  mx::array three({1.f, 2.f, 4.f});
  // Each step uses the unfiltered predecessor: 2 - 0.5 * 1 = 1.5 and 4 - 0.5 * 2 = 3.
  EXPECT_EQ(values(mel::apply_preemph(three, 0.5f)), (std::vector<double>{1, 1.5, 3}));
  for (float a : {0.0f, -1.0f}) EXPECT_EQ(values(mel::apply_preemph(three, a)), values(three));
  // 400-sample window, zero-filled at its end only.
  mx::array impulse = mx::zeros({2048});
  EXPECT_EQ(mel::stft(impulse, 512, 160, 400).shape(), (mx::Shape{1 + 2048 / 160, 257}));
  // A single frame normalises to zeros.
  mx::array one_frame = mel::log_mel_spectrogram(mx::ones({300}), mel::MelArgs{});
  ASSERT_EQ(one_frame.shape(), (mx::Shape{1, 2, 80}));
  // 257 samples are the shortest input a pad of 256 can serve, since it reads x[1 .. 256].
  mx::array single = mel::log_mel_spectrogram(
      mx::random::normal({257}, mx::float32, 0.0f, 1.0f, mx::random::key(4)), mel::MelArgs{});
  EXPECT_EQ(single.shape(), (mx::Shape{1, 2, 80}));
}

TEST(LogMel, FilterBankEqualsTorchaudio) {
  REQUIRE_SPEECH_FIXTURES();
  mx::array bank = mel::mel_filters(16000, 512, 80);
  EXPECT_EQ(bank.shape(), (mx::Shape{80, 257}));
  EXPECT_LT(speech_test::relative_error(bank, ref().at("torchaudio_bank")), 1e-5);
  const std::vector<double> v = values(bank);
  // The values are row-major, so index b * 257 is the 0 Hz bin of band b. It is zero even in the
  // first band, whose triangle starts there.
  for (int b = 0; b < 80; ++b) EXPECT_EQ(v[static_cast<size_t>(b) * 257], 0.0) << "band " << b;
}

}  // namespace
}  // namespace yul::audio
