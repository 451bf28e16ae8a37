// The Vulkan offload against the CPU alone, alternating in one run: the plain 4-bit product at
// M 512, N 4096, K 4096 (group 64, bf16 scales), and with a model directory a prefill of 512
// tokens through the Llama or Qwen 3 forward. "1b" or "8b" in place of a directory writes (or
// reuses) the synthetic Llama of those shapes that the side-by-side benchmark uses, whose GGUF
// twin holds the same weights for llama.cpp.
// With --declined, no device is opened: the hooks are installed and decline every product, beside
// no hooks at all, on a 128-expert top-8 gathered product of 512 tokens and the plain product,
// both with bf16 scales (a declined product must cost what it costs without the hooks).
// usage: quon_vk_offload [MODEL_DIR | 1b | 8b] [--reps N] [--tokens N] [--root DIR] [--declined]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/synthetic_llama.h"
#include "tensor/offload.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/backend/vk_engine.h"
#include "win-tarvo-server/backend/vk_offload.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace {

using bench::Clock;

void offload(bool on) {
  if (on) {
    mx::qeta_set_qmm_offload(quon::vk::qgemm, quon::vk::qgemm_accepts);
    mx::qeta_set_gather_offload(quon::vk::grouped, quon::vk::grouped_accepts);
  } else {
    mx::qeta_set_qmm_offload({});
    mx::qeta_set_gather_offload({});
  }
}

double time_ms(const std::function<void()>& fn) {
  const auto t0 = Clock::now();
  fn();
  return bench::seconds_since(t0) * 1e3;
}

void report(const char* what, const std::vector<double>& off, const std::vector<double>& on) {
  const bench::Spread a = bench::spread(off), b = bench::spread(on);
  std::printf("%-28s cpu only %9.1f ms [%.1f, %.1f]   offload %9.1f ms [%.1f, %.1f]   x%.2f\n",
              what, a.mid, a.lo, a.hi, b.mid, b.lo, b.hi, a.mid / b.mid);
  std::fflush(stdout);
}

// Alternating rounds of `fn` without and with the hooks; the first round is a warm-up.
void side_by_side(const char* what, int reps, const std::function<void()>& fn) {
  std::vector<double> off, on;
  for (int r = 0; r <= reps; ++r) {
    for (bool o : {false, true}) {
      offload(o);
      const double t = time_ms(fn);
      if (r > 0) (o ? on : off).push_back(t);
    }
  }
  offload(false);
  report(what, off, on);
}

int declined(int reps, int tokens) {
  std::printf("cpu: %s; load %s\n", bench::cpu_summary().c_str(), bench::load_average().c_str());
  std::printf("hooks installed without a device: every product declined\n");
  {
    const int E = 128, top = 8, N = 768, K = 2048, G = 64;
    mx::array dense = mx::random::normal({E, N, K}, mx::bfloat16, 0.0f, 0.02f, mx::random::key(3));
    std::vector<mx::array> q = mx::quantize(dense, G, 4);
    std::mt19937 rng(7);
    std::vector<int32_t> experts;
    for (int t = 0; t < tokens; ++t) {
      std::vector<int32_t> all(E);
      for (int e = 0; e < E; ++e) all[e] = e;
      std::shuffle(all.begin(), all.end(), rng);
      experts.insert(experts.end(), all.begin(), all.begin() + top);
    }
    const int T = tokens * top;
    mx::array rhs(experts, {T}, mx::int32);
    mx::array lhs = mx::floor_divide(mx::arange(T, mx::int32), mx::array(top, mx::int32));
    mx::array x = mx::random::normal({tokens, 1, K}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
    mx::eval({q[0], q[1], q[2], x, rhs, lhs});
    auto run = [&] {
      mx::gather_qmm(x, q[0], q[1], q[2], lhs, rhs, true, G, 4, "affine", false).eval();
    };
    side_by_side(("gathered 128x top-8, " + std::to_string(tokens) + " tok").c_str(), reps, run);
    // The gate and up projections of the same rows, as the expert block makes them.
    const std::vector<mx::QuantizedWeights> pair = {{q[0], q[1], q[2]}, {q[0], q[1], q[2]}};
    auto both = [&] { mx::eval(mx::gather_qmm_group(x, pair, lhs, rhs, G, 4)); };
    side_by_side(("gathered pair, " + std::to_string(tokens) + " tok").c_str(), reps, both);
    // A decode step: one token's experts.
    mx::array x1 = mx::slice(x, {0, 0, 0}, {1, 1, K});
    mx::array r1 = mx::slice(rhs, {0}, {top});
    mx::array l1 = mx::zeros({top}, mx::int32);
    auto step = [&] {
      for (int i = 0; i < 20; ++i) mx::eval(mx::gather_qmm_group(x1, pair, l1, r1, G, 4));
    };
    side_by_side("decode pair x20", reps, step);
  }
  {
    const int M = tokens, N = 4096, K = 4096, G = 64;
    mx::array dense = mx::random::normal({N, K}, mx::bfloat16, 0.0f, 0.02f, mx::random::key(1));
    std::vector<mx::array> q = mx::quantize(dense, G, 4);
    mx::array x = mx::random::normal({M, K}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    mx::eval({q[0], q[1], q[2], x});
    auto run = [&] { mx::quantized_matmul(x, q[0], q[1], q[2], true, G, 4).eval(); };
    side_by_side(("plain bf16 " + std::to_string(M) + "x4096x4096").c_str(), reps, run);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, root;
  int reps = 5, tokens = 512;
  bool decline = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tokens" && i + 1 < argc) {
      tokens = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--root" && i + 1 < argc) {
      root = argv[++i];
    } else if (a == "--declined") {
      decline = true;
    } else {
      dir = a;
    }
  }
  if (decline) return declined(reps, tokens);
  if (const bench::LlamaShape* shape = bench::llama_shape(dir)) {
    const bench::SyntheticModel m = bench::ensure_synthetic_llama(*shape, root);
    std::printf("synthetic %s: %s (GGUF %s)\n", shape->name, m.dir.c_str(), m.gguf.c_str());
    dir = m.dir;
  }
  if (!quon::vk::engine_init()) {
    std::fprintf(stderr, "no usable Vulkan device\n");
    return 1;
  }
  std::printf("cpu: %s; load %s\n", bench::cpu_summary().c_str(), bench::load_average().c_str());
  std::printf("device: %s (host import %s)\n", quon::vk::engine()->device_name.c_str(),
              quon::vk::engine()->host_import ? "yes" : "no");

  {
    const int M = 512, N = 4096, K = 4096, G = 64;
    mx::array dense = mx::random::normal({N, K}, mx::bfloat16, 0.0f, 0.02f, mx::random::key(1));
    std::vector<mx::array> q = mx::quantize(dense, G, 4);
    mx::array x = mx::random::normal({M, K}, mx::float32, 0.0f, 1.0f, mx::random::key(2));
    mx::eval({q[0], q[1], q[2], x});
    auto run = [&] { mx::quantized_matmul(x, q[0], q[1], q[2], true, G, 4).eval(); };
    std::vector<double> off, on;
    for (int r = 0; r <= reps; ++r) {
      for (bool o : {false, true}) {
        offload(o);
        const double t = time_ms(run);
        if (r > 0) (o ? on : off).push_back(t);  // the first round warms buffers and imports
      }
    }
    report("product 512x4096x4096", off, on);
  }

  if (!dir.empty()) {
    const quon::ModelConfig cfg = quon::load_config(dir);
    quon::WeightMap w = quon::load_weights(dir);
    quon::preload_weights(w);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> pick(0, cfg.vocab_size - 1);
    std::vector<int32_t> ids(static_cast<size_t>(tokens));
    for (auto& t : ids) t = pick(rng);
    const mx::array toks(ids, {tokens}, mx::int32);
    auto forward = [&] {
      quon::arch_reset_flag() = true;
      quon::arch_all_logits_flag() = false;
      mx::array logits = cfg.arch == "Qwen3ForCausalLM" ? quon::qwen3dense::forward(toks, w, cfg)
                                                        : quon::llama::forward(toks, w, cfg);
      logits.eval();
    };
    std::printf("model: %s (%s, %d layers, hidden %d)\n", dir.c_str(), cfg.arch.c_str(),
                cfg.num_hidden_layers, cfg.hidden_size);
    std::vector<double> off, on;
    for (int r = 0; r <= reps; ++r) {
      for (bool o : {false, true}) {
        offload(o);
        const double t = time_ms(forward);
        if (r > 0) (o ? on : off).push_back(t);
      }
    }
    report(("prefill " + std::to_string(tokens) + " tokens").c_str(), off, on);
  }
  offload(false);
  return 0;
}
