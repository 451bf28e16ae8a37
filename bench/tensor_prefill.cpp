// Quantised products at prefill sizes (4-bit affine, groups of 64, bf16 activations and scales)
// at the shapes of an 8B and a 1B Llama model, exact and with int8 activations: the blocked
// kernels of many rows against the row-at-a-time kernels they replace, calls alternating
// between the two in one process (the machine may be shared), each given as the best and the
// median GFLOP/s of its repetitions, with a check that both give the same bits and the bits of
// one-row calls.
//
// usage: tensor_prefill [--quick] [--rows=M] [--reps=R] [--filter=TEXT] [--setting=exact|int8]
// (QETA_ARRAY_THREADS: threads)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "tensor/detail/cpu.h"
#include "tensor/detail/qmm.h"
#include "tensor/quantized.h"
#include "tensor/tensor.h"

namespace {

using namespace tensor;
using Clock = std::chrono::steady_clock;

array rand_array(Shape shape, uint32_t seed, Dtype dt) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  array a = astype(array(v, shape), dt);
  a.eval();
  return a;
}

struct Stat {
  double best, median;
};

double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

Stat stat(std::vector<double> t) {
  std::sort(t.begin(), t.end());
  return {t.front(), t[t.size() / 2]};
}

bool same_bits(const array& a, const array& b) {
  return a.nbytes() == b.nbytes() && std::memcmp(a.raw_data(), b.raw_data(), a.nbytes()) == 0;
}

void row(const char* name, int N, int K, int M, bool int8, int reps) {
  auto q = quantize(rand_array({N, K}, 1, bfloat16), 64, 4);
  for (auto& a : q) a.eval();
  array x = rand_array({M, K}, 2, bfloat16);
  const bool was = set_qmm_int8_activations(int8);
  std::vector<double> cb, co;  // CPU seconds of all threads, per call
  auto product = [&](bool blocked) {
    detail::set_blocked_prefill(blocked);
    const double c0 = cpu_seconds();
    auto t0 = Clock::now();
    array y = quantized_matmul(x, q[0], q[1], q[2], true, 64, 4);
    y.eval();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    (blocked ? cb : co).push_back(cpu_seconds() - c0);
    return std::make_pair(wall, y);
  };
  array full = product(true).second;
  bool same = same_bits(full, product(false).second);
  // Rows of the long call against one-row calls (batch invariance), at the start and the end.
  for (int m : {0, 1, 5, M / 2, M - 2, M - 1}) {
    if (m < 0 || m >= M) continue;
    array one = quantized_matmul(slice(x, {m, 0}, {m + 1, K}), q[0], q[1], q[2], true, 64, 4);
    array got = slice(full, {m, 0}, {m + 1, N});
    one.eval();
    got = contiguous(got);
    got.eval();
    same = same && same_bits(one, got);
  }
  std::vector<double> tb, to;
  for (int i = 0; i < reps; ++i) {
    // Alternate which goes first, so neither always follows the other.
    if (i % 2) {
      to.push_back(product(false).first);
      tb.push_back(product(true).first);
    } else {
      tb.push_back(product(true).first);
      to.push_back(product(false).first);
    }
  }
  detail::set_blocked_prefill(true);
  set_qmm_int8_activations(was);
  const double fl = 2.0 * M * N * K * 1e-9;
  const Stat b = stat(tb), o = stat(to);
  // GFLOP per CPU second of the threads at best (a core's rate, however many of them the call
  // got).
  const double pb = fl / stat(cb).best, po = fl / stat(co).best;
  std::printf(
      "%-10s %5dx%-5d M=%-4d %-5s  blocked %7.1f best %7.1f median   rows %7.1f best %7.1f "
      "median GFLOP/s   x%.2f   per CPU s %6.1f / %6.1f   bits %s\n",
      name, N, K, M, int8 ? "int8" : "exact", fl / b.best, fl / b.median, fl / o.best,
      fl / o.median, o.median / b.median, pb, po, same ? "equal" : "DIFFER");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int M = 512, reps = 0;
  std::string filter, setting;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) quick = true;
    if (!std::strncmp(argv[i], "--rows=", 7)) M = std::atoi(argv[i] + 7);
    if (!std::strncmp(argv[i], "--filter=", 9)) filter = argv[i] + 9;
    if (!std::strncmp(argv[i], "--reps=", 7)) reps = std::atoi(argv[i] + 7);
    if (!std::strncmp(argv[i], "--setting=", 10)) setting = argv[i] + 10;
  }
  struct Shape2 {
    const char* name;
    int N, K;
  };
  const Shape2 shapes[] = {{"8B q/o", 4096, 4096},      {"8B k/v", 1024, 4096},
                           {"8B gate/up", 14336, 4096}, {"8B down", 4096, 14336},
                           {"1B q/o", 2048, 2048},      {"1B k/v", 512, 2048},
                           {"1B gate/up", 8192, 2048},  {"1B down", 2048, 8192}};
  const detail::CpuFeatures& f = detail::cpu_features();
  std::printf(
      "threads %d, rows of x %d, kernels %s (cpu: avx2 %d fma %d f16c %d avx512f %d bw %d "
      "vl %d vnni %d bf16 %d)\n",
      thread_count(), M, detail::kernel_path_name(detail::kernel_path()), f.avx2, f.fma, f.f16c,
      f.avx512f, f.avx512bw, f.avx512vl, f.avx512vnni, f.avx512bf16);
  for (bool int8 : {true, false}) {
    if (!setting.empty() && setting != (int8 ? "int8" : "exact")) continue;
    for (const auto& s : shapes) {
      if (!filter.empty() && std::string(s.name).find(filter) == std::string::npos) continue;
      row(s.name, s.N, s.K, M, int8, reps ? reps : quick ? 3 : 7);
    }
  }
  return 0;
}
