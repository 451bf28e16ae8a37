// GFLOP/s of the dense products of a fine-tuning step at its shapes (512 positions; hidden 1024,
// MLP 3072, the 151,936-row output head): y = x·Wᵀ (forward), dx = g·W and dWᵀ = xᵀ·g (the
// backward's products of the same weight), with f32 and bfloat16 weights, through matmul on
// strided views as the gradient rules build them. torch (f32, with the BLAS its loader finds and
// the same thread count) runs the same products in a child process; the two alternate by round.
// usage: tensor_train_gemm [ROUNDS [REPS]]   (QETA_ARRAY_THREADS sets the threads)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

struct Shape3 {
  const char* name;
  int M, N, K;  // forward: [M, K] x [N, K]^T
};
const Shape3 kShapes[] = {{"q 1024->2048", 512, 2048, 1024},
                          {"gate 1024->3072", 512, 3072, 1024},
                          {"down 3072->1024", 512, 1024, 3072},
                          {"head 1024->151936", 512, 151936, 1024}};
const char* kKinds[] = {"x.W^T", "g.W", "x^T.g"};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds of one product of kind `kind` (0 forward, 1 dx, 2 dW^T) at shape s.
double time_ours(const Shape3& s, int kind, Dtype wdt, int reps) {
  array x = random::normal({s.M, s.K});
  array w = astype(random::normal({s.N, s.K}), wdt);
  array g = random::normal({s.M, s.N});
  eval({x, w, g});
  std::vector<double> t;
  for (int r = 0; r < reps + 1; ++r) {
    array y = kind == 0   ? matmul(x, transpose(w))
              : kind == 1 ? matmul(g, w)
                          : matmul(transpose(x), g);
    const auto t0 = Clock::now();
    y.eval();
    if (r > 0) t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return median(t);
}

const char* kTorch = R"(
import sys, time, torch
torch.set_num_threads(int(sys.argv[1])); reps = int(sys.argv[2])
for M, N, K in [(512,2048,1024),(512,3072,1024),(512,1024,3072),(512,151936,1024)]:
    x = torch.randn(M, K); w = torch.randn(N, K); g = torch.randn(M, N)
    out = []
    for f in (lambda: x @ w.t(), lambda: g @ w, lambda: x.t() @ g):
        t = []
        for r in range(reps + 1):
            t0 = time.perf_counter(); f(); t1 = time.perf_counter()
            if r: t.append(t1 - t0)
        t.sort(); out.append(t[len(t) // 2])
    print(*out, flush=True)
)";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const int threads = tensor::thread_count();
  constexpr int kS = sizeof(kShapes) / sizeof(kShapes[0]);
  // [shape][kind][f32, bf16, torch] per round
  std::vector<double> fig[kS][3][3];
  const std::string cmd = "OMP_NUM_THREADS=" + std::to_string(threads) +
                          " OPENBLAS_NUM_THREADS=" + std::to_string(threads) +
                          " /usr/bin/python3 -c '" + kTorch + "' " + std::to_string(threads) + " " +
                          std::to_string(reps);
  for (int r = 0; r < rounds; ++r) {
    for (int s = 0; s < kS; ++s)
      for (int k = 0; k < 3; ++k) {
        fig[s][k][0].push_back(time_ours(kShapes[s], k, float32, reps));
        fig[s][k][1].push_back(time_ours(kShapes[s], k, bfloat16, reps));
      }
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 1;
    for (int s = 0; s < kS; ++s)
      for (int k = 0; k < 3; ++k) {
        double v = 0;
        if (std::fscanf(p, "%lf", &v) != 1) return 1;
        fig[s][k][2].push_back(v);
      }
    if (pclose(p) != 0) return 1;
  }
  std::printf("dense products, %d threads, %d rounds of %d reps; GFLOP/s, median [range]\n",
              threads, rounds, reps);
  std::printf("%-20s %-6s %24s %24s %24s\n", "shape", "kind", "ours f32 W", "ours bf16 W",
              "torch f32");
  for (int s = 0; s < kS; ++s)
    for (int k = 0; k < 3; ++k) {
      const double fl = 2.0 * kShapes[s].M * kShapes[s].N * kShapes[s].K / 1e9;
      std::printf("%-20s %-6s", kShapes[s].name, kKinds[k]);
      for (int c = 0; c < 3; ++c) {
        std::vector<double> v = fig[s][k][c];
        std::sort(v.begin(), v.end());
        std::printf("   %7.1f [%6.1f-%6.1f]", fl / median(v), fl / v.back(), fl / v.front());
      }
      std::printf("\n");
    }
  return 0;
}
