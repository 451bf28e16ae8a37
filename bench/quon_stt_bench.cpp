// quon_stt_bench [--threads N] [--runs R] [--dir DIR]: transcribes a 30 s spoken recording with
// the generated speech model (the test fixtures' generator, written to DIR once; by default
// ./stt_fixture, where a test tree keeps them) and reports
// the feature, encoder and decoding times and the real-time factor, alternating each run with
// the torch transcription of the same formulas on the CPU with the same thread count.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "win-tarvo-server/media/audio/audio_features.h"
#include "win-tarvo-server/media/audio/conformer.h"
#include "win-tarvo-server/media/audio/tdt_decode.h"
#include "win-tarvo-server/media/audio/transcribe.h"

namespace fs = std::filesystem;
using namespace yul::audio;
using namespace yul::audio::stt::parakeet;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Reads the command's standard output until it closes, then pclose waits for the child to end. A
// failed start or a silent command gives an empty string, which the JSON parse in main turns into
// an error.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Seconds spent in each stage of one run, or the smallest seen so far; total() is what the
// real-time factor divides by the length of the recording.
struct Times {
  double features = 0, encoder = 0, decoder = 0;
  double total() const { return features + encoder + decoder; }
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 8, runs = 3;
  fs::path dir = fs::current_path() / "stt_fixture";  // the test fixtures of a build tree
  // Flags are read in pairs, so a last flag without a value is ignored: with --threads 4 --runs,
  // argc is 4 and the loop ends at i = 3. Unknown pairs are passed over.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--threads") threads = std::atoi(argv[i + 1]);
    if (a == "--runs") runs = std::atoi(argv[i + 1]);
    if (a == "--dir") dir = argv[i + 1];
  }
  ::setenv("QETA_ARRAY_THREADS", std::to_string(threads).c_str(), 1);
  const fs::path script =
      fs::path(QETA_SOURCE_DIR) / "win-tarvo-server/media/audio/testdata/speech_ref.py";
  const std::string q = "'";
  // This has to finish first, as the steps below read their files from dir. The single quotes keep
  // a path with spaces in one piece for the shell.
  if (std::system(
          ("/usr/bin/python3 " + q + script.string() + q + " fixtures " + q + dir.string() + q)
              .c_str()) != 0) {
    std::fprintf(stderr, "fixture generator failed\n");
    return 1;
  }
  const fs::path wav = dir / "bench_30s.wav";
  // Made once and then reused. repeat 20 plays the sentences 21 times in all, so they must last at
  // least 30 / 21, about 1.43 s, to fill the 30 s that the factors below divide by.
  if (!fs::exists(wav)) {
    // The spoken sentences repeated, cut to exactly 30 s.
    const std::string cmd = "sox '" + (dir / "spoken_16k.wav").string() + "' '" + wav.string() +
                            "' repeat 20 trim 0 30 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  ParakeetModel model = load_parakeet((dir / "model" / "model.safetensors").string());
  // Built outside the timed loop and shared by the runs. The encoder weights hold its address, so
  // it has to outlive them.
  const PosEncodingState table = make_pos_encoding(1024, 512, false);
  std::printf("speech to text, 30 s recording, %d threads, %d runs (ours | torch)\n", threads,
              runs);
  // Starts far above a real time, so the first run replaces each stage.
  Times best_ours{1e9, 1e9, 1e9}, best_torch{1e9, 1e9, 1e9};
  for (int r = 0; r < runs; ++r) {
    Times ours;
    auto t0 = std::chrono::steady_clock::now();
    mx::array wave = load_audio(wav.string(), 16000);
    mx::array feats = mel::log_mel_spectrogram(wave, mel::MelArgs{});
    // Arrays are evaluated lazily: without this the feature work would run inside the encoder's
    // interval and be charged to it. The feature time also includes loading the recording.
    mx::eval(feats);
    ours.features = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    ConformerWeights weights;
    // Points into model, which therefore has to stay alive and in place during the forward pass.
    weights.subsampling = &model.subsampling;
    weights.pos_enc = &table;
    weights.layers = model.layers;
    EncoderOutput enc = conformer_forward(feats, weights);
    mx::eval(enc.encoded);
    ours.encoder = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    TDTConfig config;
    config.blank_id = model.joint.num_classes - 7;
    config.durations = {0, 1, 2, 3, 4, 5};
    const auto tokens =
        tdt_greedy_decode(enc.encoded, config, model.embed, model.lstm, model.joint);
    ours.decoder = seconds_since(t0);

    // Runs after our three stages are done and blocks until the torch process exits, so the two
    // sides don't compete for cores within a round.
    const std::string out =
        capture("/usr/bin/python3 '" + script.string() + "' bench '" + wav.string() + "' '" +
                (dir / "model").string() + "' " + std::to_string(threads));
    Times torch;
    // Output that is empty or not JSON throws here, and the captured text is printed to show why.
    try {
      const nlohmann::json j = nlohmann::json::parse(out);
      torch = {j["features"], j["encoder"], j["decoder"]};
    } catch (const std::exception&) {
      std::fprintf(stderr, "torch run failed: %s\n", out.c_str());
      return 1;
    }
    // A factor below 1 is faster than real time: 1.5 s of work for the 30 s recording gives 0.05.
    std::printf(
        "run %d: features %.3f | %.3f s, encoder %.3f | %.3f s, decoding %.3f | %.3f s "
        "(%zu tokens), real-time factor %.4f | %.4f\n",
        r, ours.features, torch.features, ours.encoder, torch.encoder, ours.decoder, torch.decoder,
        tokens.size(), ours.total() / 30.0, torch.total() / 30.0);
    // Each stage keeps its own minimum, so the best total may mix runs: stages of 0.1, 1.0, 0.3
    // and 0.2, 0.8, 0.4 s both total 1.4 s, but the best comes to 0.1 + 0.8 + 0.3 = 1.2 s.
    auto keep = [](Times& best, const Times& t) {
      best.features = std::min(best.features, t.features);
      best.encoder = std::min(best.encoder, t.encoder);
      best.decoder = std::min(best.decoder, t.decoder);
    };
    keep(best_ours, ours);
    keep(best_torch, torch);
  }
  std::printf(
      "best: features %.3f | %.3f s, encoder %.3f | %.3f s, decoding %.3f | %.3f s, "
      "real-time factor %.4f | %.4f, ours / torch %.2f\n",
      best_ours.features, best_torch.features, best_ours.encoder, best_torch.encoder,
      best_ours.decoder, best_torch.decoder, best_ours.total() / 30.0, best_torch.total() / 30.0,
      best_ours.total() / best_torch.total());
  return 0;
}
