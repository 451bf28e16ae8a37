// Qwen 3.8's decode beside llama.cpp's prebuilt CPU build, in one process. Our side runs a
// synthetic 4-bit Qwen 3.8 checkpoint of the Qwen 3.5 decode benchmark's shape (the same writer,
// under the Qwen 3.8 architecture name) through the registered forward; llama.cpp runs the
// synthetic Q4_0 Llama whose weight bytes per decoded token are within 5 % of it. The models
// differ, so only speeds are compared.
//
// Each round measures the machine's read bandwidth, then both sides in turn (the order flips
// every round): greedy decode of --gen tokens after a short prompt. It prints the medians over
// the rounds (with their range), the ratio to llama.cpp (per round, then the median), and the
// share of that round's read bandwidth that each side's minimal traffic (weights, recurrent
// state, keys and values) reaches.
//
// usage: quon_qwen38_decode [--threads 8] [--rounds 5] [--gen 64] [--short 16] [--dir ROOT]
//                           [--ours-only]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/decode_bench.h"
#include "bench/llama_peer.h"
#include "bench/synthetic_llama.h"
#include "bench/synthetic_qwen35.h"
#include "bench/synthetic_weights.h"
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen38/seq_state.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/sampler.h"

using bench::Clock;
using bench::seconds_since;

namespace {

struct Options {
  int threads = 8;
  int rounds = 5;
  int gen = 64;
  int short_prompt = 16;
  std::string dir;
  bool ours_only = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_qwen38_decode [--threads 8] [--rounds N] [--gen N] [--short N] "
               "[--dir ROOT] [--ours-only]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--threads", &o.threads},
                           {"--rounds", &o.rounds},
                           {"--gen", &o.gen},
                           {"--short", &o.short_prompt},
                           {"--dir", &o.dir},
                           {"--ours-only", &o.ours_only}})) {
    usage();
  }
  if (o.threads < 1 || o.rounds < 1 || o.gen < 2 || o.short_prompt < 1) usage();
  o.threads = bench::clamp_threads(o.threads);
  return o;
}

using bench::random_tokens;

struct Ours : bench::RegisteredModel {
  // Recurrent and convolution states (read and written again a step) and keys and values
  // (read).
  double cache_bytes_per_step() {
    double state = 0, kv = 0;
    for (const quon::qwen38::LayerCache& c : quon::qwen38::active_seq_state().layers) {
      if (c.recurrent_state) state += static_cast<double>(c.recurrent_state->nbytes());
      if (c.conv_state) state += static_cast<double>(c.conv_state->nbytes());
      if (c.keys) kv += static_cast<double>(c.keys->nbytes());
      if (c.values) kv += static_cast<double>(c.values->nbytes());
    }
    return 2 * state + kv;
  }
};

using bench::finite_logits;

using bench::Spread;
using bench::spread;

int run(const Options& opt) {
  const bench::HybridShape shape = bench::qwen38_hybrid_shape();
  std::printf("CPU: %s\n", bench::cpu_summary().c_str());
  Ours ours;
  const std::string dir =
      bench::ensure_synthetic_qwen35(shape, opt.dir.empty() ? "" : opt.dir + "/hybrid_qwen38");
  ours.load(dir, /*preload=*/true);
  const int vocab = ours.cfg.vocab_size;
  // A step reads every weight once but one row of the embedding table (the tied head reads it
  // whole).
  double ours_bytes = 0;
  for (const auto& [name, a] : ours.w) {
    if (!shape.tied && name.rfind("language_model.model.embed_tokens.", 0) == 0) continue;
    ours_bytes += static_cast<double>(a.nbytes());
  }
  double llama_planned = 0;
  const bench::LlamaShape lshape = bench::matching_llama(shape, ours_bytes, &llama_planned);
  std::printf(
      "ours: %s, %d layers (%d gated-delta linear attention, %d full attention), hidden %d, "
      "MLP %d, vocab %d%s, 4-bit affine group 64: %.4f GB of weights read per decoded token\n",
      ours.cfg.arch.c_str(), shape.layers, shape.linear_layers(), shape.full_layers(), shape.hidden,
      shape.inter, shape.vocab, shape.tied ? ", tied head" : "", ours_bytes / 1e9);

  std::unique_ptr<bench::LlamaPeer> peer;
  double llama_bytes = llama_planned;
  const double llama_kv_per_pos = 2.0 * lshape.layers * lshape.kv_heads * lshape.head_dim * 2;
  if (!opt.ours_only) {
    // The Qwen 3.5 decode benchmark's peer model: written once for both.
    const std::string base =
        opt.dir.empty() ? bench::temp_root() + "/qeta_qwen35_decode" : opt.dir;
    peer = bench::open_llama_peer(QETA_PEER_LIB_DIR, lshape, base,
                                  opt.short_prompt + opt.gen + 64, llama_bytes);
  }
  std::printf(
      "llama (peer): %d layers, hidden %d, %d heads / %d kv of %d, MLP %d, vocab %d%s, Q4_0: "
      "%.4f GB of weights read per decoded token (%+.2f %% against ours)\n",
      lshape.layers, lshape.hidden, lshape.heads, lshape.kv_heads, lshape.head_dim, lshape.inter,
      lshape.vocab, lshape.tied ? ", tied head" : "", llama_bytes / 1e9,
      100 * (llama_bytes / ours_bytes - 1));
  if (std::abs(llama_bytes / ours_bytes - 1) > 0.05) {
    throw std::runtime_error("the Llama's weight bytes are not within 5 % of ours");
  }

  tensor::set_qmm_int8_activations(false);
  tensor::detail::set_thread_count(opt.threads);
  ours.reset();
  if (!finite_logits(ours.forward(random_tokens(16, vocab, 3)))) {
    throw std::runtime_error("the Qwen 3.8 forward gives non-finite logits");
  }
  const std::vector<int32_t> prompt = random_tokens(opt.short_prompt, vocab, 21);
  // Warm both sides (llama.cpp's first decode steps after its first batch are slow).
  if (peer) bench::warm_peer(*peer, opt.threads, prompt);
  ours.reset();
  ours.forward(prompt);
  ours.decode(1, 8);
  std::printf(
      "decode %d tokens, greedy, after a %d-token prompt; %d threads; %d rounds, the sides "
      "alternating within each round\n",
      opt.gen, opt.short_prompt, opt.threads, opt.rounds);

  std::vector<double> bw, ours_rate, llama_rate, ours_share, llama_share, ratio;
  std::string loads;
  double ours_moved = 0, llama_moved = 0;
  for (int round = 0; round < opt.rounds; ++round) {
    loads += (loads.empty() ? "" : " ") + bench::load_average();
    const double gbs = bench::read_bandwidth_gbs(size_t{1} << 30);
    bw.push_back(gbs);
    double o = 0, l = 0;
    auto ours_side = [&] {
      ours.reset();
      ours.forward(prompt);
      o = ours.decode(2, opt.gen);
      ours_moved = ours_bytes + ours.cache_bytes_per_step();
      ours.reset();
    };
    auto llama_side = [&] {
      peer->resume();
      l = bench::peer_decode_rate(*peer, prompt, opt.gen);
      peer->pause();
      llama_moved = llama_bytes + llama_kv_per_pos * (opt.short_prompt + opt.gen);
    };
    if (!peer) {
      ours_side();
    } else if (round % 2 == 0) {
      llama_side();
      ours_side();
    } else {
      ours_side();
      llama_side();
    }
    ours_rate.push_back(o);
    ours_share.push_back(o * ours_moved / (gbs * 1e9));
    if (peer) {
      llama_rate.push_back(l);
      llama_share.push_back(l * llama_moved / (gbs * 1e9));
      ratio.push_back(o / l);
    }
    std::printf("round %d: read bandwidth %.1f GB/s; ours %.1f t/s%s\n", round + 1, gbs, o,
                peer ? (", llama.cpp " + std::to_string(l).substr(0, 6) + " t/s").c_str() : "");
  }
  auto row = [](const char* side, const std::vector<double>& rate, const std::vector<double>& share,
                double moved) {
    const Spread r = spread(rate), s = spread(share);
    std::printf(
        "%-10s decode %.1f t/s [%.1f..%.1f], %.4f GB moved a token, share of the read "
        "bandwidth %.2f [%.2f..%.2f]\n",
        side, r.mid, r.lo, r.hi, moved / 1e9, s.mid, s.lo, s.hi);
  };
  const Spread b = spread(bw);
  std::printf(
      "\n-- %d threads: read bandwidth %.1f GB/s [%.1f..%.1f]; load average at each "
      "round's start: %s\n",
      opt.threads, b.mid, b.lo, b.hi, loads.c_str());
  if (peer) row("llama.cpp", llama_rate, llama_share, llama_moved);
  row("ours", ours_rate, ours_share, ours_moved);
  if (peer) {
    const Spread q = spread(ratio);
    std::printf("ours ratio to llama.cpp (per round): %.2f [%.2f..%.2f]\n", q.mid, q.lo, q.hi);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main(argc, argv, "quon_qwen38_decode", parse, run);
}
