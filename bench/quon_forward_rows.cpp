// Forwards of a few rows of a checkpoint (Qwen 3, Qwen 3 MoE or Llama family), each from an empty
// cache, timed per call and per row: what a speculative verify step or a short prefill costs next
// to a one-row decode step. With unquantised weights this shows the products of many rows
// against those of a few. Every row goes through the head, as in a verify step (--last: only the
// last, as in a prefill).
// usage: quon_forward_rows MODEL_DIR [--rows 1,4,8,9,16,64] [--reps N] [--last]
// 1B-shaped unquantised checkpoints come from win-tarvo-server/arch/testdata/
// make_dense_checkpoint.py: qwen3_bf16 (or qwen3_f32) DIR --layers 16 --hidden 2048 --vocab 151936.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

using Clock = std::chrono::steady_clock;

namespace {

// Ids drawn uniformly from the vocabulary (their values do not change the cost).
mx::array some_tokens(int n, int vocab, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int32_t> pick(0, vocab - 1);
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back(pick(rng));
  return mx::array(ids, {n}, mx::int32);
}

std::vector<int> parse_list(const std::string& s) {
  std::vector<int> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: quon_forward_rows MODEL_DIR [--rows 1,4,8,9,16,64] [--reps N] [--last]\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<int> rows{1, 4, 8, 9, 16, 64};
  int reps = 5;
  bool all_logits = true;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--last") {
      all_logits = false;
    } else if (a == "--rows" && i + 1 < argc) {
      rows = parse_list(argv[++i]);
    } else if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    }
  }
  const quon::ModelConfig cfg = quon::load_config(dir);
  quon::WeightMap w = quon::load_weights(dir);
  quon::preload_weights(w);
  auto forward = [&](const mx::array& tokens) {
    mx::array logits = cfg.arch == "Qwen3ForCausalLM" ? quon::qwen3dense::forward(tokens, w, cfg)
                       : cfg.arch == "Qwen3MoeForCausalLM" ? quon::qwen3moe::forward(tokens, w, cfg)
                                                           : quon::llama::forward(tokens, w, cfg);
    logits.eval();
  };

  std::printf("model: %s (%s, %d layers, hidden %d, vocab %d); logits of %s\n", dir.c_str(),
              cfg.arch.c_str(), cfg.num_hidden_layers, cfg.hidden_size, cfg.vocab_size,
              all_logits ? "every row" : "the last row");
  quon::arch_reset_flag() = true;
  forward(some_tokens(2, cfg.vocab_size, 3));  // maps the weights in
  std::printf("%6s %12s %12s %12s %14s\n", "rows", "median ms", "min ms", "max ms", "ms per row");
  for (int m : rows) {
    std::vector<double> ms;
    for (int r = 0; r <= reps; ++r) {
      quon::arch_reset_flag() = true;
      quon::arch_all_logits_flag() = all_logits;
      const mx::array tokens = some_tokens(m, cfg.vocab_size, 17 + r);
      const auto t0 = Clock::now();
      forward(tokens);
      const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (r > 0) ms.push_back(t);  // the first call of each size warms its buffers
    }
    std::sort(ms.begin(), ms.end());
    const double med = ms[ms.size() / 2];
    std::printf("%6d %12.1f %12.1f %12.1f %14.2f\n", m, med, ms.front(), ms.back(), med / m);
    std::fflush(stdout);
  }
  return 0;
}
