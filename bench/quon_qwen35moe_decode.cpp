// The hybrid family's mixture-of-experts member beside llama.cpp's prebuilt CPU build, in one
// process. Our side runs a synthetic 4-bit hybrid MoE checkpoint of realistic shape (128 experts
// of width 512, 8 a token, a shared expert) through the registered forward, as the model thread
// runs it; llama.cpp runs a synthetic dense Q4_0 Llama whose weight bytes per decoded token are
// within 5 % of the MoE's active ones (the routed experts at 8 / 128 of their stacks), so both
// sides stream the same weight traffic per token. The models differ: only speeds are compared.
//
// Each round measures the machine's read bandwidth, then both sides in turn (the order flips
// every round): a prefill of --prompt tokens from an empty state, and greedy decode of --gen
// tokens after a --short token prompt. It prints medians over the rounds with their range, and
// for each the GB/s of weights it reaches beside the read bandwidth of its round: decode moves
// the active weight bytes once per token; a prefill reads every weight at least once.
//
// With --profile it then prints where our prefill and decode steps go, by kind of op.
//
// usage: quon_qwen35moe_decode [--threads 8] [--rounds 3] [--prompt 512] [--gen 32]
//                              [--short 16] [--layers N] [--dir ROOT] [--ours-only] [--profile]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/decode_bench.h"
#include "bench/llama_peer.h"
#include "bench/op_profile.h"
#include "bench/synthetic_llama.h"
#include "bench/synthetic_qwen35.h"
#include "bench/synthetic_weights.h"
#include "tensor/thread_pool.h"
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
  int rounds = 3;
  int prompt = 512;
  int gen = 32;
  int short_prompt = 16;
  int layers = 0;  // 0: the shape's own
  std::string dir;
  bool ours_only = false;
  bool profile = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_qwen35moe_decode [--threads 8] [--rounds 3] [--prompt 512] [--gen 32]\n"
               "                             [--short 16] [--layers N] [--dir ROOT] "
               "[--ours-only] [--profile]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--threads", &o.threads},
                           {"--rounds", &o.rounds},
                           {"--prompt", &o.prompt},
                           {"--gen", &o.gen},
                           {"--short", &o.short_prompt},
                           {"--layers", &o.layers},
                           {"--dir", &o.dir},
                           {"--ours-only", &o.ours_only},
                           {"--profile", &o.profile}})) {
    usage();
  }
  if (o.threads < 1 || o.rounds < 1 || o.prompt < 1 || o.gen < 2 || o.short_prompt < 1 ||
      o.layers < 0) {
    usage();
  }
  o.threads = bench::clamp_threads(o.threads);
  return o;
}

using bench::random_tokens;
using Ours = bench::RegisteredModel;

using bench::finite_logits;

using bench::Spread;
using bench::spread;

std::string cell(const Spread& s, const char* fmt = "%.1f [%.1f..%.1f]") {
  char b[64];
  std::snprintf(b, sizeof b, fmt, s.mid, s.lo, s.hi);
  return b;
}

struct Runs {
  std::vector<double> prefill, decode, bw;
};

// Each figure of round i times bytes, in GB/s, and its share of round i's read bandwidth.
std::pair<Spread, Spread> rates(const std::vector<double>& per_s, double bytes,
                                const std::vector<double>& bw) {
  std::vector<double> gbs, share;
  for (size_t i = 0; i < per_s.size(); ++i) {
    gbs.push_back(per_s[i] * bytes / 1e9);
    share.push_back(gbs.back() / bw[i]);
  }
  return {spread(gbs), spread(share)};
}

int run(const Options& opt) {
  bench::HybridShape shape = bench::moe_hybrid_shape();
  if (opt.layers > 0) shape.layers = opt.layers;
  std::printf("CPU: %s\n", bench::cpu_summary().c_str());

  const std::string base = opt.dir.empty() ? bench::temp_root() + "/qeta_qwen35_decode" : opt.dir;
  const std::string dir =
      bench::ensure_synthetic_qwen35(shape, base + "/hybrid_moe_l" + std::to_string(shape.layers));
  Ours ours;
  ours.load(dir, /*preload=*/true);
  const int vocab = ours.cfg.vocab_size;

  // A decode step reads every weight once, except the routed experts, of which it reads top_k
  // of every stack, and the embedding table, of which it reads one row (the head reads it whole).
  double all_bytes = 0, active_bytes = 0;
  for (const auto& [name, a] : ours.w) {
    const double b = static_cast<double>(a.nbytes());
    all_bytes += b;
    if (!shape.tied && name.rfind("language_model.model.embed_tokens.", 0) == 0) continue;
    if (name.find(".mlp.switch_mlp.") != std::string::npos) {
      active_bytes += b * shape.top_k / shape.experts;
    } else {
      active_bytes += b;
    }
  }
  double llama_planned = 0;
  const bench::LlamaShape lshape = bench::matching_llama(shape, active_bytes, &llama_planned);
  std::printf(
      "hybrid MoE: %d layers (%d gated-delta linear attention, %d full attention), hidden %d, "
      "%d experts of width %d (%d a token) and a shared expert of width %d, vocab %d%s, 4-bit "
      "affine group 64: %.3f GB of weights, %.4f GB read per decoded token\n",
      shape.layers, shape.linear_layers(), shape.full_layers(), shape.hidden, shape.experts,
      shape.expert_inter, shape.top_k, shape.shared_inter, shape.vocab,
      shape.tied ? ", tied head" : "", all_bytes / 1e9, active_bytes / 1e9);

  std::unique_ptr<bench::LlamaPeer> peer;
  double llama_bytes = llama_planned;
  if (!opt.ours_only) {
    peer = bench::open_llama_peer(QETA_PEER_LIB_DIR, lshape, base,
                                  std::max(opt.prompt, opt.short_prompt) + opt.gen + 64,
                                  llama_bytes);
  }
  std::printf(
      "llama (peer): %d layers, hidden %d, %d heads / %d kv of %d, dense MLP %d, vocab %d%s, "
      "Q4_0: %.4f GB read per decoded token (%+.2f %% against the MoE's active weights)\n",
      lshape.layers, lshape.hidden, lshape.heads, lshape.kv_heads, lshape.head_dim, lshape.inter,
      lshape.vocab, lshape.tied ? ", tied head" : "", llama_bytes / 1e9,
      100 * (llama_bytes / active_bytes - 1));
  if (std::abs(llama_bytes / active_bytes - 1) > 0.05) {
    throw std::runtime_error(
        "the Llama's weight bytes are not within 5 % of the MoE's active ones");
  }
  // Every weight of the Llama is read per token; its prefill reads them once, as ours reads all
  // of its own.
  const double llama_all = peer ? static_cast<double>(peer->model_bytes()) : llama_bytes;

  tensor::detail::set_thread_count(opt.threads);
  ours.reset();
  if (!finite_logits(ours.forward(random_tokens(16, vocab, 3)))) {
    throw std::runtime_error("the MoE forward gives non-finite logits");
  }
  std::printf(
      "prefill %d tokens from an empty state; decode %d tokens, greedy, after a %d-token "
      "prompt; %d rounds, %d threads, sides alternate within each round\n",
      opt.prompt, opt.gen, opt.short_prompt, opt.rounds, opt.threads);

  using Ctx = bench::LlamaPeer::Ctx;
  const std::vector<int32_t> prompt = random_tokens(opt.prompt, vocab, 9);
  const std::vector<int32_t> short_prompt = random_tokens(opt.short_prompt, vocab, 21);
  // Warm both sides: a short prefill and a few decode steps after it.
  if (peer) bench::warm_peer(*peer, opt.threads, random_tokens(64, vocab, 5));
  ours.prefill(random_tokens(64, vocab, 5));
  ours.decode(1, 8);
  ours.reset();

  std::vector<std::string> sides;
  if (peer) sides.push_back("llama.cpp");
  sides.push_back("ours");
  std::map<std::string, Runs> runs;
  std::string loads;
  for (int round = 0; round < opt.rounds; ++round) {
    loads += (loads.empty() ? "" : " ") + bench::load_average();
    const double bw = bench::read_bandwidth_gbs(size_t{1} << 30);
    std::vector<std::string> order = sides;
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const std::string& side : order) {
      Runs& r = runs[side];
      r.bw.push_back(bw);
      if (side == "llama.cpp") {
        peer->resume();
        peer->truncate(Ctx::short_run, 0);
        const auto t0 = Clock::now();
        peer->feed(Ctx::short_run, prompt);
        r.prefill.push_back(opt.prompt / seconds_since(t0));
        r.decode.push_back(bench::peer_decode_rate(*peer, short_prompt, opt.gen));
        peer->pause();
      } else {
        r.prefill.push_back(ours.prefill(prompt));
        ours.reset();
        ours.forward(short_prompt);
        r.decode.push_back(ours.decode(2, opt.gen));
        ours.reset();
      }
    }
  }

  const Spread bw = spread(runs[sides.front()].bw);
  std::printf(
      "\n-- read bandwidth %.1f GB/s [%.1f..%.1f]; load average at each round's start: %s\n",
      bw.mid, bw.lo, bw.hi, loads.c_str());
  std::printf("%-10s %-22s %-30s %-22s %-30s\n", "", "prefill t/s", "prefill GB/s (share of bw)",
              "decode t/s", "decode GB/s (share of bw)");
  for (const std::string& side : sides) {
    const Runs& r = runs[side];
    const bool ll = side == "llama.cpp";
    const auto [pg, ps] = rates(r.prefill, (ll ? llama_all : all_bytes) / opt.prompt, r.bw);
    const auto [dg, ds] = rates(r.decode, ll ? llama_bytes : active_bytes, r.bw);
    std::printf("%-10s %-22s %-30s %-22s %-30s\n", side.c_str(), cell(spread(r.prefill)).c_str(),
                (cell(pg) + " (" + cell(ps, "%.2f") + ")").c_str(), cell(spread(r.decode)).c_str(),
                (cell(dg) + " (" + cell(ds, "%.2f") + ")").c_str());
  }
  std::printf("%-10s weights read: %.4f GB per decoded token, %.3f GB per prefill\n", "ours",
              active_bytes / 1e9, all_bytes / 1e9);
  if (peer) {
    std::printf("%-10s weights read: %.4f GB per decoded token, %.3f GB per prefill\n", "llama.cpp",
                llama_bytes / 1e9, llama_all / 1e9);
    auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
      std::vector<double> q;
      for (size_t i = 0; i < a.size() && i < b.size(); ++i) q.push_back(a[i] / b[i]);
      return cell(spread(q), "%.2f [%.2f..%.2f]");
    };
    std::printf("ours / llama.cpp per round: prefill %s, decode %s\n",
                ratio(runs["ours"].prefill, runs["llama.cpp"].prefill).c_str(),
                ratio(runs["ours"].decode, runs["llama.cpp"].decode).c_str());
  }
  if (opt.profile) {
    const int steps = 16;
    bench::OpProfile prof;
    prof.install();
    const auto t0 = Clock::now();
    ours.prefill(prompt);
    prof.add_forward_wall(static_cast<int64_t>(seconds_since(t0) * 1e9));
    prof.uninstall();
    std::printf("\nprofile, ours: ");
    prof.print(stdout, "one prefill of " + std::to_string(opt.prompt) + " tokens", 1);
    ours.reset();
    ours.forward(short_prompt);
    prof.install();
    const auto t1 = Clock::now();
    ours.decode(2, steps);
    prof.add_forward_wall(static_cast<int64_t>(seconds_since(t1) * 1e9));
    prof.uninstall();
    std::printf("profile, ours: ");
    prof.print(stdout, "one decode step at context " + std::to_string(opt.short_prompt), steps);
    ours.reset();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main(argc, argv, "quon_qwen35moe_decode", parse, run);
}
