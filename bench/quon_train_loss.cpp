// The combined training loss (cross-entropy plus distillation) and its gradient over
// 512 positions x 151,936 vocabulary entries, beside torch on the same logits: the two run
// alternately in one invocation, and the ratio of their medians is reported.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "win-tarvo-server/train/losses.h"

extern char** environ;

namespace {

// 512 x 151,936 floats come to 77,791,232 values, about 311 MB for the logits and as much again
// for their gradient.
constexpr int32_t kRows = 512;
constexpr int32_t kVocab = 151936;

// A torch process that answers each "run" line with its time.
struct TorchPeer {
  pid_t pid = -1;
  std::FILE* to = nullptr;
  std::FILE* from = nullptr;

  // Wires the child's stdin and stdout to two pipes. It does not wait for the script to be ready;
  // the first run() blocks until the answer comes.
  explicit TorchPeer(const std::string& script, int threads) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep its copy of the write end, or it would never see end of input once
    // the parent closes its own.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args = {"/usr/bin/python3", script, std::to_string(kRows),
                                     std::to_string(kVocab), std::to_string(threads)};
    // The pointers refer to the strings in args, so args must be complete before this and stay
    // alive until the spawn. The closing null ends the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start python");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to = ::fdopen(in[1], "w");
    from = ::fdopen(out[0], "r");
  }
  // Closing the request pipe comes before the wait, so that a child blocked on reading sees end of
  // input and can exit.
  ~TorchPeer() {
    std::fclose(to);
    std::fclose(from);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
  std::pair<double, double> run() {
    std::fputs("run\n", to);
    // Without the flush the request would sit in the stdio buffer while the next read waits for an
    // answer to it.
    std::fflush(to);
    double secs = 0, loss = 0;
    if (std::fscanf(from, "%lf %lf", &secs, &loss) != 2) throw std::runtime_error("torch peer");
    return {secs, loss};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::vector<float> x(static_cast<size_t>(kRows) * kVocab);
  for (size_t i = 0; i < x.size(); ++i) {
    // A multiplicative hash modulo 2^32 gives repeatable logits. Its top 24 bits, exact in a
    // float, are scaled to [-4, 4): i = 0 gives -4, and i = 1 gives 10368889 / 2^24 * 8 - 4, about
    // 0.944.
    const uint64_t h = (static_cast<uint64_t>(i) * 2654435761ull) % 4294967296ull;
    x[i] = static_cast<float>(h >> 8) / 16777216.0f * 8.0f - 4.0f;
  }
  std::vector<int32_t> tokens;
  // One logits row per token, as the loss requires.
  for (int t = 0; t < kRows; ++t) tokens.push_back(static_cast<int32_t>((t * 7919ll) % kVocab));
  std::vector<uint8_t> mask;
  int count = 0;
  // The mask is one entry shorter than the tokens. Of its 511 entries the 103 multiples of five
  // are off, which leaves count = 408.
  for (int t = 0; t + 1 < kRows; ++t) {
    mask.push_back(t % 5 != 0);
    count += mask.back();
  }
  quon::TeacherCache cache;
  // One example covering all count masked positions. The arrays below hold TOP_K entries for each
  // of them, so they must be sized from the same count as the mask.
  cache.offsets = {0, count};
  for (int k = 0; k < count * quon::TOP_K; ++k) {
    // The long long factor keeps the product in 64 bits; in 32 it would overflow from k = 20506
    // on.
    cache.idx.push_back(static_cast<int32_t>((k * 104729ll) % kVocab));
    // Stored as a logarithm, about -3.466, and the same for each entry.
    cache.prob.push_back(std::log(1.0f / 32.0f));
  }
  cache.weight.assign(static_cast<size_t>(count), 1.0f);

  const mx::array logits(x.data(), mx::Shape{kRows, kVocab});
  // Differentiates with respect to argument 0, the logits. The lambda captures tokens, mask and
  // cache by reference, so they must outlive fn.
  const auto fn = mx::value_and_grad(
      [&](const std::vector<mx::array>& a) {
        return std::vector<mx::array>{
            quon::combined_ce_kd_loss(a[0], tokens, mask, &cache, 0, count)};
      },
      0);
  const int threads = static_cast<int>(std::thread::hardware_concurrency());
  TorchPeer torch(std::string(QETA_SOURCE_DIR) + "/bench/quon_train_loss_torch.py", threads);
  std::vector<double> ours, theirs;
  double our_loss = 0, their_loss = 0;
  for (int r = 0; r < rounds + 1; ++r) {
    const auto t0 = bench::Clock::now();
    auto [vals, grads] = fn({logits});
    // Evaluates the loss and the gradient together inside the timed interval, since the call
    // before it may only have built the graph.
    mx::eval({vals[0], grads[0]});
    const double s = bench::seconds_since(t0);
    our_loss = vals[0].item<float>();
    // Blocks until torch has answered, so the sides take turns on the cores.
    const auto [ts, tl] = torch.run();
    their_loss = tl;
    if (r == 0) continue;  // warm-up
    ours.push_back(s);
    theirs.push_back(ts);
  }
  const bench::Spread a = bench::spread(ours), b = bench::spread(theirs);
  // The losses are those of the last round, printed side by side to show whether both sides
  // computed the same thing.
  std::printf(
      "combined loss + gradient, %d x %d (%d masked): ours %.1f ms [%.1f, %.1f], "
      "torch %.1f ms [%.1f, %.1f], ratio %.2f; loss %.6f vs %.6f\n",
      kRows, kVocab, count, a.mid * 1e3, a.lo * 1e3, a.hi * 1e3, b.mid * 1e3, b.lo * 1e3,
      b.hi * 1e3, a.mid / b.mid, our_loss, their_loss);
  return 0;
}
