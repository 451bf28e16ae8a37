// Audio input of speech recognition: decoding any file ffmpeg reads into a 16-bit mono
// waveform, and the normalised log-mel features the speech encoder reads.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "win-tarvo-server/foundation/mx.h"

namespace yul::audio {

// A fault of the audio a request sent, with the HTTP status that tells the sender so (400: not
// audio, too short; 413: longer than the server transcribes).
class AudioInputError : public std::runtime_error {
 public:
  AudioInputError(int status, const std::string& message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Runs ffmpeg (found on PATH, started with an argument vector, its standard error discarded)
// to decode `path` to mono signed 16-bit samples at `sample_rate`; returns them scaled by
// 1/32768 as a float32 array of shape (n). Throws "ffmpeg not found" when the program cannot be
// started, and AudioInputError (400) "ffmpeg failed on: <path>" when it exits with a non-zero
// status. With `max_samples` > 0, a recording longer than that stops ffmpeg and throws
// AudioInputError (413) once the samples are past it, so that no more of it is held.
mx::array load_audio(const std::string& path, int32_t sample_rate, int64_t max_samples = 0);

namespace mel {

struct MelArgs {
  int32_t sample_rate = 16000;
  int32_t n_fft = 512;
  int32_t n_mels = 80;
  float preemph = 0.97f;
};

// Features of shape (1, frames, n_mels): pre-emphasis, a 25 ms Hann window every 10 ms, power
// spectrum, mel bank, log, then each band normalised over the frames. The frames are evaluated
// in bounded runs, so a long recording holds its spectrum only a run at a time; each run's
// evaluation goes through `run_piece` when one is given (it runs the piece and returns).
mx::array log_mel_spectrogram(
    const mx::array& waveform, const MelArgs& args,
    const std::function<void(const std::function<void()>&)>& run_piece = {});
// Complex64 (frames, n_fft / 2 + 1): the window is zero-filled at its end up to n_fft and the
// signal edge-padded by n_fft / 2 on both sides; frames are a strided view of the padded signal.
mx::array stft(const mx::array& signal, int32_t n_fft, int32_t hop, int32_t win_length);
// Periodic Hann window (divisor n), float32.
mx::array hanning(int32_t n);
// y[0] = x[0], y[k] = x[k] - a * x[k - 1]; the input itself when a <= 0.
mx::array apply_preemph(const mx::array& signal, float coefficient);
// x[1 .. p], then x, then x[n - p - 1 .. n - 2]: the edge runs in their own order.
mx::array reflect_pad(const mx::array& signal, int32_t pad);
// (n_mels, n_fft / 2 + 1) triangular bands evenly spaced on the mel scale from 0 Hz to half the
// rate, each scaled by 2 / (right edge - left edge).
mx::array mel_filters(int32_t sample_rate, int32_t n_fft, int32_t n_mels);

}  // namespace mel
}  // namespace yul::audio
