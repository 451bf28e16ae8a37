// The vision input path beside torch and PIL on the CPU, alternating in one run with the same
// thread count:
//   - the Qwen vision tower at a realistic width (D 1024, 24 blocks, MLP and merger width 4096,
//     output width 2048, 16 heads) on a 448 x 448 still image (1024 patches, 256 rows), random
//     weights on both sides (bench/vision_peer.py holds the torch transcription);
//   - a 4000 x 3000 JPEG (made by ImageMagick) decoded, resized to its vision grid and
//     normalised, beside PIL's decode and BOX resize to the same size with numpy's
//     normalisation.
// usage: quon_vision_tower [--threads N] [--runs N] [--blocks N]
//        (defaults: 8 threads, 3 runs, 24 blocks; fewer blocks for a quick look)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tensor/thread_pool.h"
#include "win-tarvo-server/media/image_codec.h"
#include "win-tarvo-server/media/qwen35_vit.h"
#include "win-tarvo-server/media/vision_geometry.h"
#include "win-tarvo-server/media/vision_registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Sorts its own copy, so the caller's order is kept. With an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Values spread like N(0, 0.02) closely enough for timing: a sum of uniforms from an LCG.
mx::array random_array(mx::Shape shape, uint64_t& state, float scale = 0.02f) {
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (float& x : v) {
    float s = 0;
    for (int k = 0; k < 3; ++k) {
      // The unsigned multiply wraps modulo 2^64, which is the generator's modulus. The state is
      // the caller's, so successive tensors continue one sequence instead of repeating the same
      // values.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      // Uses the top 24 bits, which a float holds exactly and which are the better mixed bits of
      // such a generator. Each term lies in [-0.5, 0.5).
      s += static_cast<float>(state >> 40) / static_cast<float>(1 << 24) - 0.5f;
    }
    // Three uniforms of variance 1/12 sum to a variance of 1/4, a deviation of 0.5, so doubling
    // brings it to scale. With the default 0.02 the values stay within 0.06 of zero.
    x = s * scale * 2.0f;
  }
  return mx::array(v.begin(), std::move(shape), mx::float32);
}

// Fills the map under the tensor names the tower's forward is given. A block's four weight
// matrices hold 12 x 1024 x 1024 floats, 48 MiB, so 24 blocks take about 1.1 GiB.
quon::WeightMap tower_weights(int32_t DEPTH) {
  // The sizes depend on each other and on the test image: 448 / 14 = 32 patches a side matches G,
  // and merging M x M = 4 patches turns the 1024 patches into 256 rows.
  constexpr int32_t D = 1024, P = 14, TP = 2, G = 32, M = 2, F = 4096, FM = 4096, E = 2048;
  uint64_t st = 7;
  quon::WeightMap w;
  // The patch kernel has its channels last, in the same order as the pixels array built in main.
  w.emplace("vision_tower.patch_embed.proj.weight", random_array({D, TP, P, P, 3}, st));
  w.emplace("vision_tower.pos_embed.weight", random_array({G * G, D}, st));
  for (int i = 0; i < DEPTH; ++i) {
    const std::string b = "vision_tower.blocks." + std::to_string(i);
    // Unit scale and zero shift keep the normalisation neutral, so that random factors don't pile
    // up from block to block.
    w.emplace(b + ".norm1.weight", mx::ones({D}));
    w.emplace(b + ".norm1.bias", mx::zeros({D}));
    // Queries, keys and values share one matrix, hence 3 * D output rows.
    w.emplace(b + ".attn.qkv.weight", random_array({3 * D, D}, st));
    w.emplace(b + ".attn.qkv.bias", random_array({3 * D}, st));
    w.emplace(b + ".attn.proj.weight", random_array({D, D}, st));
    w.emplace(b + ".attn.proj.bias", random_array({D}, st));
    w.emplace(b + ".norm2.weight", mx::ones({D}));
    w.emplace(b + ".norm2.bias", mx::zeros({D}));
    w.emplace(b + ".mlp.linear_fc1.weight", random_array({F, D}, st));
    w.emplace(b + ".mlp.linear_fc1.bias", random_array({F}, st));
    w.emplace(b + ".mlp.linear_fc2.weight", random_array({D, F}, st));
    w.emplace(b + ".mlp.linear_fc2.bias", random_array({D}, st));
  }
  w.emplace("vision_tower.merger.norm.weight", mx::ones({D}));
  w.emplace("vision_tower.merger.norm.bias", mx::zeros({D}));
  // The merger takes the M * M patches of a square side by side, 4 * 1024 = 4096 inputs per output
  // row.
  w.emplace("vision_tower.merger.linear_fc1.weight", random_array({FM, M * M * D}, st));
  w.emplace("vision_tower.merger.linear_fc1.bias", random_array({FM}, st));
  w.emplace("vision_tower.merger.linear_fc2.weight", random_array({E, FM}, st));
  w.emplace("vision_tower.merger.linear_fc2.bias", random_array({E}, st));
  return w;
}

// The torch and PIL side: a child answering one line of seconds per request line.
class Peer {
 public:
  // Starts the child with the target size w x h and returns once it has answered "ready", so its
  // start-up isn't counted in the first request.
  Peer(int threads, const std::string& jpeg, int32_t w, int32_t h, int blocks) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // The child drops the parent's ends of both pipes. If it kept the write end of its own input,
    // closing to_ would not give it end of input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string args[] = {"/usr/bin/python3",      QETA_SOURCE_DIR "/bench/vision_peer.py",
                          std::to_string(threads), jpeg,
                          std::to_string(w),       std::to_string(h)};
    // Holds pointers into args, which has to stay alive until the spawn has returned. The path in
    // argv[0] is absolute because posix_spawn does not search PATH.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the torch peer");
    }
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    // If the parent kept this write end open, a child that died would leave line() waiting forever
    // instead of reaching end of file.
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    if (line() != "ready") throw std::runtime_error("the torch peer did not start");
  }
  // The request pipe is closed first, so that a child waiting for a request sees end of input
  // before waitpid blocks on its exit.
  ~Peer() {
    std::fclose(to_);
    std::fclose(from_);
    waitpid(pid_, nullptr, 0);
  }
  // One request, one reply: the flush sends the request before line() blocks. The child times its
  // own work, so the pipe's delay is not in the result. A reply that is not a number makes stod
  // throw.
  double ask(const char* what) {
    std::fprintf(to_, "%s\n", what);
    std::fflush(to_);
    return std::stod(line());
  }

 private:
  // Reads one reply and strips its line ending, without which the comparison with "ready" would
  // fail. A closed pipe throws, so a child that ended early stops the benchmark.
  std::string line() {
    char buf[256];
    if (std::fgets(buf, sizeof buf, from_) == nullptr) throw std::runtime_error("peer ended");
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 8;
  int runs = 3;
  int blocks = 24;
  // Takes flags in pairs; a last flag without a value and unknown flags are ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--blocks") == 0) blocks = std::atoi(argv[i + 1]);
  }
  // Set before any array work, with the same count that is passed to the peer.
  tensor::detail::set_thread_count(threads);
  const fs::path dir = fs::temp_directory_path() / "quon_vision_tower";
  fs::create_directories(dir);
  const std::string jpeg = (dir / "big.jpg").string();
  const std::string make =
      "convert -size 4000x3000 plasma:fractal -seed 3 -quality 90 '" + jpeg + "'";
  // The picture stays in the temporary directory, and later runs reuse it, so the converter is
  // needed just when it is absent.
  if (!fs::exists(jpeg) && std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "cannot make the JPEG: %s\n", make.c_str());
    return 1;
  }
  std::ifstream f(jpeg, std::ios::binary);
  // The compressed file is held in memory before timing starts, so our JPEG time covers no disk
  // reads.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  const quon::VisionSpec spec = quon::VisionRegistry::instance().get("qwen2_5_vl");
  int32_t w0 = 0, h0 = 0;
  quon::image_frame_size(bytes.data(), bytes.size(), 0, w0, h0);
  // The target size follows from the picture's own size and the model's spec. The peer gets the
  // same width and height, so both sides resize to equal dimensions.
  const quon::VisionGrid grid = quon::vision_grid(spec, w0, h0);

  std::printf("building the tower's weights (D 1024, %d blocks)...\n", blocks);
  std::fflush(stdout);
  const quon::WeightMap weights = tower_weights(blocks);
  Peer peer(threads, jpeg, grid.width, grid.height, blocks);
  uint64_t st = 11;
  // Its own seed and a scale of 1 give values within 3 of zero, standing in for a normalised image
  // of one frame.
  const mx::array pixels = random_array({1, 1, 448, 448, 3}, st, 1.0f);

  std::vector<double> ours_tower, torch_tower, ours_jpeg, pil_jpeg;
  for (int r = 0; r < runs + 1; ++r) {  // the first round warms up and is not counted
    auto t0 = Clock::now();
    quon::VisionEncoderResult out = quon::qwen35_vit::forward(pixels, spec, weights);
    // Forces the lazy result inside the timed interval; without it the tower's work could fall
    // outside the measurement.
    mx::eval(out.embeddings);
    const double ours_t = since(t0);
    // Waits for the peer's answer before our JPEG part begins, so the two sides don't run at once.
    const double torch_t = peer.ask("tower");
    t0 = Clock::now();
    // Fresh copies each round: the decoder is handed these variables and they are read again
    // afterwards, while grid must stay as the peer was told.
    int32_t rw = grid.width, rh = grid.height;
    const std::vector<uint8_t> rgba = quon::image_frame_rgba(bytes.data(), bytes.size(), 0, rw, rh);
    std::vector<float> floats;
    // Three channels per pixel, the alpha of the RGBA data left out. The cast comes first so that
    // the product is formed in size_t.
    floats.reserve(static_cast<size_t>(rw) * rh * 3);
    quon::append_normalized_frame(rgba.data(), rw, rh, spec, floats);
    const double ours_j = since(t0);
    const double pil_j = peer.ask("jpeg");
    if (r == 0) continue;
    ours_tower.push_back(ours_t);
    torch_tower.push_back(torch_t);
    ours_jpeg.push_back(ours_j);
    pil_jpeg.push_back(pil_j);
  }
  std::printf("threads %d, %d runs (medians), %d blocks\n", threads, runs, blocks);
  // A ratio below 1 means our side is faster. It divides the two medians and is not a median of
  // per-round ratios.
  std::printf("tower 448x448 (256 rows):     ours %.3f s   torch %.3f s   ratio %.2f\n",
              median(ours_tower), median(torch_tower), median(ours_tower) / median(torch_tower));
  std::printf("jpeg %dx%d -> %dx%d: ours %.3f s   PIL+numpy %.3f s   ratio %.2f\n", w0, h0,
              grid.width, grid.height, median(ours_jpeg), median(pil_jpeg),
              median(ours_jpeg) / median(pil_jpeg));
  return 0;
}
