/*
 * Turns a recording into normalised log-mel features. load_audio runs ffmpeg as a child process,
 * reads mono 16-bit samples from a pipe and hands them to an array as floats. log_mel_spectrogram
 * then pre-emphasises and pads the waveform, cuts it into windowed overlapping frames, and takes
 * power spectra through a mel filter bank and a logarithm. Long inputs are evaluated in pieces
 * through a caller-supplied runner, which must finish each piece before returning because the
 * pieces refer to local variables. Normalisation comes last, since it needs the frames of all
 * pieces.
 */
#include "win-tarvo-server/media/audio/audio_features.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace yul::audio {

namespace {

// Closes the descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A growing run of samples in pages of its own rather than the calling thread's heap: a request's
// recording, megabytes long, then goes back to the system with its waveform, where the heap of
// the HTTP worker that decoded it would keep the pages for good.
class SampleBuffer {
 public:
  SampleBuffer() = default;
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  ~SampleBuffer() {
    if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(float));
  }

  void push_back(float v) {
    if (size_ == capacity_) grow();
    data_[size_++] = v;
  }
  float* data() { return data_; }
  size_t size() const { return size_; }

 private:
  void grow() {
    // Starts at 65536 floats and doubles from there, so appending stays cheap on average. Growing
    // may move the mapping, which invalidates pointers taken from data().
    const size_t more = std::max<size_t>(size_t{1} << 16, capacity_);  // floats
    const size_t bytes = (capacity_ + more) * sizeof(float);
    void* p = data_ == nullptr ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                               : ::mremap(data_, capacity_ * sizeof(float), bytes, MREMAP_MAYMOVE);
    // A failed mremap leaves the old mapping in place, and data_ and capacity_ are still
    // unchanged, so the destructor unmaps the right range.
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<float*>(p);
    capacity_ += more;
  }

  float* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // floats
};

}  // namespace

mx::array load_audio(const std::string& path, int32_t sample_rate, int64_t max_samples) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("ffmpeg not found");
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};

  const std::string rate = std::to_string(sample_rate);
  // Asks for raw little-endian 16-bit mono at the wanted rate on standard output. The path is an
  // argument of its own with no shell between, so spaces and quotes need no escaping.
  std::vector<std::string> args = {"ffmpeg",  "-nostdin",  "-i",    path,  "-threads",
                                   "0",       "-f",        "s16le", "-ac", "1",
                                   "-acodec", "pcm_s16le", "-ar",   rate,  "-"};
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on standard output does not inherit close-on-exec, so it survives into ffmpeg
  // while the original pipe descriptors close there.
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself rather than setting errno.
  const int rc = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("ffmpeg not found");
  ::close(write_end.fd);
  // The parent's write end has to be closed before reading, or read would not report end of file
  // once ffmpeg exits. The -1 keeps Fd from closing the same number again.
  write_end.fd = -1;

  // Samples are converted as they arrive; a trailing odd byte waits for its partner.
  auto* samples = new SampleBuffer();
  std::unique_ptr<SampleBuffer> owned(samples);
  unsigned char chunk[8192 + 1];
  size_t carry = 0;
  bool too_long = false;
  for (;;) {
    // Reads at most 8192 bytes behind the carried one, which is why the buffer has one byte more.
    // With 5 bytes on hand, two samples are converted and the fifth byte moves to the front.
    const ssize_t got = ::read(read_end.fd, chunk + carry, sizeof chunk - 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const size_t have = carry + static_cast<size_t>(got);
    for (size_t k = 0; k + 1 < have; k += 2) {
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(chunk[k]) |
                                          static_cast<uint16_t>(chunk[k + 1]) << 8);
      // The factor is 1 / 32768, so -32768 becomes -1.0 and 32767 falls just short of 1.
      samples->push_back(static_cast<float>(v) * 0.000030517578125f);
    }
    carry = have % 2;
    if (carry != 0) chunk[0] = chunk[have - 1];
    // Checked after each read, so the buffer overshoots the limit by at most one read's samples. A
    // limit of 0 or less means no limit.
    if (max_samples > 0 && static_cast<int64_t>(samples->size()) > max_samples) {
      too_long = true;
      ::kill(pid, SIGKILL);
      break;
    }
  }
  int status = 0;
  pid_t waited = -1;
  // The child is reaped even after the kill, so no zombie process is left behind.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // Tested before the exit status, because a child killed here would otherwise be reported as an
  // ffmpeg failure.
  if (too_long) {
    throw AudioInputError(413, "the recording is longer than the server transcribes (at most " +
                                   std::to_string(max_samples / sample_rate) + " s)");
  }
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw AudioInputError(400, "ffmpeg failed on: " + path);
  }
  const int n = static_cast<int>(samples->size());
  // From here the array's deleter is responsible for freeing the samples.
  owned.release();
  return mx::array(samples->data(), mx::Shape{n}, mx::float32,
                   [samples](void*) { delete samples; });
}

namespace mel {

// Periodic form: the step divides by n, not n - 1. For n = 400 the window is 0 at index 0, 1 at
// index 200 and still above 0 at index 399.
mx::array hanning(int32_t n) {
  std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
  const float step = 6.2831855f / static_cast<float>(n);
  for (int32_t k = 0; k < n; ++k) {
    w[static_cast<size_t>(k)] = 0.5f * (1.0f - std::cos(static_cast<float>(k) * step));
  }
  return mx::array(w.begin(), mx::Shape{n}, mx::float32);
}

// Each sample loses coefficient times the one before it; the first has no predecessor and is kept
// as it is.
mx::array apply_preemph(const mx::array& signal, float coefficient) {
  if (coefficient <= 0.0f) return signal;
  const int n = signal.shape(0);
  mx::array head = mx::slice(signal, {0}, {1});
  mx::array rest =
      mx::subtract(mx::slice(signal, {1}, {n}),
                   mx::multiply(mx::array(coefficient), mx::slice(signal, {0}, {n - 1})));
  return mx::concatenate({head, rest}, 0);
}

// Both pads are copied in forward order, not mirrored: samples 0 1 2 3 4 with pad 2 become 1 2 0 1
// 2 3 4 2 3. The signal must be longer than pad.
mx::array reflect_pad(const mx::array& signal, int32_t pad) {
  const int n = signal.shape(0);
  mx::array front = mx::slice(signal, {1}, {1 + pad});
  mx::array back = mx::slice(signal, {n - pad - 1}, {n - 1});
  return mx::concatenate({front, signal, back}, 0);
}

namespace {

// Frames hold n_fft samples of the padded signal every `hop`: frames [f0, f1) of it, windowed and
// transformed.
mx::array stft_frames(const mx::array& padded, const mx::array& window, int32_t f0, int32_t f1,
                      int32_t n_fft, int32_t hop) {
  // The frames are overlapping views into the padded signal: row i starts at sample (f0 + i) *
  // hop.
  mx::array framed = mx::as_strided(padded, {f1 - f0, n_fft}, {hop, 1},
                                    static_cast<size_t>(f0) * static_cast<size_t>(hop));
  return mx::fft::rfft(mx::multiply(framed, window), n_fft, -1);
}

// A window shorter than the transform sits at the start of the frame with zeros after it, not in
// the centre.
mx::array padded_window(int32_t n_fft, int32_t win_length) {
  mx::array w = hanning(win_length);
  if (win_length < n_fft) {
    w = mx::concatenate({w, mx::zeros({n_fft - win_length}, mx::float32)}, 0);
  }
  return w;
}

int32_t frame_count(const mx::array& padded, int32_t n_fft, int32_t hop) {
  // Counts whole frames only: 16000 samples padded to 16512, with n_fft 512 and hop 160, give
  // 16160 / 160 = 101.
  return (hop + padded.shape(0) - n_fft) / hop;
}

// Frames evaluated at a time (about 10 s of audio at a 10 ms hop): a piece of the step runner
// that holds its thread for tens of milliseconds.
constexpr int32_t kFramesPerRun = 1024;
// Samples pre-emphasised at a time when the signal is longer (about 65 s at 16 kHz).
constexpr int32_t kSamplesPerRun = 1 << 20;

// reflect_pad(apply_preemph(x, a), pad), made run by run into one buffer so that a long
// recording holds the padded signal alone, not the intermediate arrays of both steps. Each
// run computes its samples with the same operations, from the sample before it.
mx::array emphasised_padded(const mx::array& x, float a, int32_t pad,
                            const std::function<void(const std::function<void()>&)>& run) {
  const int32_t n = x.shape(0);
  if (n <= kSamplesPerRun) return reflect_pad(apply_preemph(x, a), pad);
  auto* out = new std::vector<float>(static_cast<size_t>(n) + 2 * static_cast<size_t>(pad));
  std::unique_ptr<std::vector<float>> owned(out);
  float* y = out->data() + pad;
  for (int32_t c0 = 0; c0 < n; c0 += kSamplesPerRun) {
    const int32_t c1 = std::min(n, c0 + kSamplesPerRun);
    // Pre-emphasis leaves its first sample untouched, so later runs start one sample early and
    // drop that extra result when copying.
    const int32_t from = c0 == 0 ? 0 : c0 - 1;
    run([&] {
      // The copy below reads through a raw pointer, so the result must be contiguous and evaluated
      // first.
      mx::array part = mx::contiguous(apply_preemph(mx::slice(x, {from}, {c1}), a));
      mx::eval(part);
      std::copy_n(part.data<float>() + (c0 - from), c1 - c0, y + c0);
    });
  }
  std::copy_n(y + 1, pad, out->data());                      // y[1 .. pad]
  std::copy_n(y + n - pad - 1, pad, out->data() + pad + n);  // y[n - pad - 1 .. n - 2]
  const int32_t total = static_cast<int32_t>(out->size());
  owned.release();
  return mx::array(out->data(), mx::Shape{total}, mx::float32, [out](void*) { delete out; });
}

}  // namespace

// Builds all frames as one lazy expression; log_mel_spectrogram uses the same helpers but
// evaluates in runs.
mx::array stft(const mx::array& signal, int32_t n_fft, int32_t hop, int32_t win_length) {
  mx::array padded = reflect_pad(signal, n_fft / 2);
  return stft_frames(padded, padded_window(n_fft, win_length), 0, frame_count(padded, n_fft, hop),
                     n_fft, hop);
}

mx::array mel_filters(int32_t sample_rate, int32_t n_fft, int32_t n_mels) {
  const int32_t bins = n_fft / 2 + 1;
  const float rate = static_cast<float>(sample_rate);
  // Edges are evenly spaced in mel from 0 up to half the sample rate and then converted back to
  // hertz; at 16000 Hz the top is about 2840 mel.
  const float m_top = 2595.0f * std::log10(1.0f + (0.5f * rate) / 700.0f);
  std::vector<float> edges(static_cast<size_t>(n_mels + 2));
  for (int32_t i = 0; i < n_mels + 2; ++i) {
    const float m = static_cast<float>(i) * m_top / static_cast<float>(n_mels + 1);
    edges[static_cast<size_t>(i)] = 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
  }
  std::vector<float> bank(static_cast<size_t>(n_mels) * static_cast<size_t>(bins), 0.0f);
  for (int32_t b = 0; b < n_mels; ++b) {
    const float l = edges[static_cast<size_t>(b)];
    const float c = edges[static_cast<size_t>(b + 1)];
    const float r = edges[static_cast<size_t>(b + 2)];
    // Scales each triangle by its width, so wide high bands do not outweigh narrow low ones.
    const float norm = 2.0f / (r - l);
    for (int32_t j = 0; j < bins; ++j) {
      const float u = (rate / static_cast<float>(n_fft)) * static_cast<float>(j);
      float weight = 0.0f;
      // A bin exactly on the centre counts as rising and gets weight 1; the width tests avoid
      // dividing by zero when edges coincide.
      if (c - l > 0.0f && l <= u && u <= c) {
        weight = (u - l) / (c - l);
      } else if (c < u && u <= r && r - c > 0.0f) {
        weight = (r - u) / (r - c);
      }
      bank[static_cast<size_t>(b) * static_cast<size_t>(bins) + static_cast<size_t>(j)] =
          weight * norm;
    }
  }
  return mx::array(bank.begin(), mx::Shape{n_mels, bins}, mx::float32);
}

mx::array log_mel_spectrogram(const mx::array& waveform, const MelArgs& args,
                              const std::function<void(const std::function<void()>&)>& run_piece) {
  const std::function<void(const std::function<void()>&)> run =
      run_piece ? run_piece : [](const std::function<void()>& f) { f(); };
  // 25 ms windows every 10 ms: 400 and 160 samples at 16000 Hz.
  const auto win = static_cast<int32_t>(0.025f * static_cast<float>(args.sample_rate));
  const auto hop = static_cast<int32_t>(0.01f * static_cast<float>(args.sample_rate));
  // Only the padded signal is kept while the runs are made (not the pre-emphasised copy too).
  mx::array padded = emphasised_padded(waveform, args.preemph, args.n_fft / 2, run);
  // For a short signal the padding is still a lazy expression; evaluating it here lets the frame
  // runs share one finished buffer.
  run([&] { mx::eval(padded); });
  const mx::array window = padded_window(args.n_fft, win);
  const mx::array bank = mel_filters(args.sample_rate, args.n_fft, args.n_mels);
  const int32_t frames = frame_count(padded, args.n_fft, hop);
  std::vector<mx::array> runs;
  // 3000 frames are handled as 0 to 1024, 1024 to 2048 and 2048 to 3000. With no frames the body
  // still runs once, so runs has an entry for the code below.
  for (int32_t f0 = 0; f0 < frames || (f0 == 0 && frames <= 0); f0 += kFramesPerRun) {
    const int32_t f1 = std::min(frames, f0 + kFramesPerRun);
    mx::array spec = stft_frames(padded, window, f0, f1, args.n_fft, hop);
    mx::array mag = mx::abs(spec);
    mx::array power = mx::multiply(mag, mag);
    mx::array energies = mx::matmul(bank, mx::transpose(power));
    // The small constant keeps the logarithm finite where a band has no energy.
    runs.push_back(mx::log(mx::add(energies, mx::array(1e-5f))));
    run([&] { mx::eval(runs.back()); });
    if (frames <= 0) break;
  }
  mx::array logs = runs.size() == 1 ? runs[0] : mx::concatenate(runs, 1);
  // Axis 1 is time here, so each mel band gets its own mean and deviation over the whole
  // recording.
  mx::array mu = mx::mean(logs, 1, true);
  mx::array centred = mx::subtract(logs, mu);
  mx::array var = mx::mean(mx::multiply(centred, centred), 1, true);
  // The added constant avoids a division by zero for a band that does not change over time.
  mx::array normed = mx::divide(centred, mx::add(mx::sqrt(var), mx::array(1e-5f)));
  // The result has shape {1, frames, n_mels}.
  return mx::expand_dims(mx::transpose(normed), 0);
}

}  // namespace mel
}  // namespace yul::audio
