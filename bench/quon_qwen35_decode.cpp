// The hybrid family's forward (gated DeltaNet linear-attention layers, every fourth layer full
// attention) beside llama.cpp's prebuilt CPU build, in one process. Our side runs a synthetic
// 4-bit hybrid checkpoint of realistic shape through the registered forward, as the model thread
// runs it (this thread builds and evaluates every array); llama.cpp runs a synthetic Q4_0 Llama
// whose weight bytes per decoded token are within 5 % of the hybrid's, so that both sides have
// the same weight traffic to stream. The models differ, so only speeds are compared.
//
// Each round measures the machine's read bandwidth, then both sides in turn (the order flips
// every round): prefill of each prompt length from an empty state, greedy decode after the
// longest prefill, and greedy decode after a short prompt. It prints medians over the rounds,
// the ratio to llama.cpp (per round, then the median), the share of the read bandwidth that the
// decode's minimal traffic reaches, and profiles of the hybrid's decode and prefill: by kind of
// op, and by stage of the forward with the gated-delta kernel's share.
//
// The default of 8 threads leaves room for the shared machine's other work: llama.cpp's
// spinning barriers collapse when a busy machine preempts one of its threads, and at all 15
// threads a loaded machine turns its decode into seconds per token.
//
// The longest prompt, which takes most of a round's time, and the decode after it run in the
// first --long-rounds rounds only (one in each order by default).
//
// usage: quon_qwen35_decode [--threads 8] [--rounds 3] [--long-rounds 2] [--prompts 512,4096]
//                           [--gen 64] [--short 16] [--settings exact,int8] [--dir ROOT]
//                           [--no-profile] [--ours-only] [--batch-rows 1,2,4,8,16]
//                           [--pieces 64,128,256] [--piece-prompt 512] [--peer-cpu haswell]
//
// After the rounds, the continuous batch's step in process: B rows, each after a short prompt of
// its own prefilled alone, decode greedily together through the registered batched forward, as
// the server's model thread calls it, for each setting of --settings, beside llama.cpp decoding B
// sequences with one llama_decode of B tokens a step; the sides alternate (the order flips every
// round) over --rounds rounds. It prints the median time of a step and the aggregate t/s for
// each B of --batch-rows, the ratio to llama.cpp (per round, then the median), and the profile by
// kind of op of a step of the largest B (at the first thread count).
//
// --peer-cpu names the llama.cpp CPU variant to load (e.g. haswell, its AVX2 build) instead of
// the one it picks for this CPU.
//
// --pieces 64,128,256: a prompt of --piece-prompt tokens goes in by pieces of each size beside
// two rows that decode, one batched call a step, as the server mixes them; the steps' times and
// the prompt's against its solo prefill, and the profile by kind of op of the first size's steps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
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
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/foundation/stage_profiler.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/sampler.h"

using bench::Clock;
using bench::seconds_since;

namespace {

using bench::ns_since;

struct Options {
  std::vector<int> threads{8};
  int rounds = 3;
  int long_rounds = 2;  // of them, the first that also run the longest prompt
  std::vector<int> prompts{512, 4096};
  int gen = 64;
  int short_prompt = 16;
  std::vector<std::string> settings{"exact"};
  std::string dir;
  bool profile = true;
  bool ours_only = false;
  std::vector<int> batch_rows{1, 2, 4, 8,
                              16};  // rows of the batched-step timing; the last profiled
  std::vector<int> pieces;          // piece sizes of the mixed-step timing
  int piece_prompt = 512;           // the prompt those pieces take in
  std::string peer_cpu;             // llama.cpp's CPU variant, empty for the one it picks
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_qwen35_decode [--threads 8] [--rounds N] [--long-rounds N] "
               "[--prompts 512,4096] [--gen N]\n"
               "                          [--short N] [--settings exact,int8] [--dir ROOT] "
               "[--no-profile] [--ours-only] [--batch-rows 1,2,4,8,16]\n"
               "                          [--pieces 64,128,256] [--piece-prompt 512] "
               "[--peer-cpu haswell]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--threads", &o.threads},
                           {"--rounds", &o.rounds},
                           {"--long-rounds", &o.long_rounds},
                           {"--prompts", &o.prompts},
                           {"--gen", &o.gen},
                           {"--short", &o.short_prompt},
                           {"--settings", &o.settings},
                           {"--dir", &o.dir},
                           {"--no-profile", &o.profile, false},
                           {"--ours-only", &o.ours_only},
                           {"--batch-rows", &o.batch_rows},
                           {"--pieces", &o.pieces},
                           {"--piece-prompt", &o.piece_prompt},
                           {"--peer-cpu", &o.peer_cpu}})) {
    usage();
  }
  o.long_rounds = std::min(o.long_rounds, o.rounds);
  if (o.rounds < 1 || o.long_rounds < 1 || o.gen < 2 || o.short_prompt < 1 || o.prompts.empty() ||
      o.threads.empty() || o.settings.empty()) {
    usage();
  }
  for (int p : o.prompts) {
    if (p < 1) usage();
  }
  for (const std::string& s : o.settings) {
    if (s != "int8" && s != "exact") usage();
  }
  for (int p : o.pieces) {
    if (p < 1) usage();
  }
  if (o.piece_prompt < 1) usage();
  if (!bench::clamp_thread_list(o.threads)) usage();
  return o;
}

using bench::random_tokens;

// The batched steps: warm-up steps, then timed ones, of every row count.
constexpr int kRowWarm = 2;
constexpr int kRowSteps = 16;

// --- our side -----------------------------------------------------------------------------------

// What a decode step of the hybrid must move besides the weights: the recurrent and convolution
// states of the linear-attention layers (read and written again) and the full-attention layers'
// keys and values (read).
struct CacheBytes {
  double state = 0, kv = 0;
  double per_step() const { return 2 * state + kv; }
};

struct Ours : bench::RegisteredModel {
  CacheBytes cache_bytes() {
    CacheBytes b;
    for (const quon::qwen35::LayerCache& c : quon::qwen35::active_seq_state().caches) {
      if (c.recurrent_state) b.state += static_cast<double>(c.recurrent_state->nbytes());
      if (c.conv_state) b.state += static_cast<double>(c.conv_state->nbytes());
      if (c.keys) b.kv += static_cast<double>(c.keys->nbytes());
      if (c.values) b.kv += static_cast<double>(c.values->nbytes());
    }
    return b;
  }
};

using bench::finite_logits;

// --- figures ------------------------------------------------------------------------------------

using bench::Spread;
using bench::spread;

std::string cell(const Spread& s) {
  char b[64];
  std::snprintf(b, sizeof b, "%.1f [%.1f..%.1f]", s.mid, s.lo, s.hi);
  return b;
}

struct Runs {
  std::map<int, std::vector<double>> prefill;  // by prompt length
  std::vector<double> dec_short, dec_long, bw;
  double short_bytes = 0, long_bytes = 0;  // per decoded token, weights included
};

void print_stage_profile(const char* what, int64_t tokens) {
  std::printf("\nstages of %s (each stage evaluated on its own; QETA_GDN_PROFILE marks):", what);
  quon::prof::report(stdout, tokens);
  double total = 0, kernel = 0;
  for (const quon::prof::StageRow& r : quon::prof::rows()) {
    total += r.host_s + r.gpu_s;
    if (r.name == "gdn.kernel") kernel += r.host_s + r.gpu_s;
  }
  if (total > 0) {
    std::printf(
        "  gated-delta kernel (gdn.kernel): %.3f ms per token, %.1f %% of the staged time\n",
        kernel * 1e3 / static_cast<double>(tokens), 100 * kernel / total);
  }
}

}  // namespace

int run(const Options& opt);

int main(int argc, char** argv) {
  return bench::run_main(argc, argv, "quon_qwen35_decode", parse, run);
}

int run(const Options& opt) {
  const bench::HybridShape shape;
  const int longest = *std::max_element(opt.prompts.begin(), opt.prompts.end());
  std::printf("CPU: %s\n", bench::cpu_summary().c_str());

  const std::string root = opt.dir.empty() ? "" : opt.dir + "/hybrid";
  Ours ours;
  const std::string dir = bench::ensure_synthetic_qwen35(shape, root);
  ours.load(dir, /*preload=*/true);
  const int vocab = ours.cfg.vocab_size;
  // A decode step reads every weight once, except the embedding table, of which it reads one row
  // (unless the head is the table itself).
  double hybrid_bytes = 0;
  for (const auto& [name, a] : ours.w) {
    if (!shape.tied && name.rfind("language_model.model.embed_tokens.", 0) == 0) continue;
    hybrid_bytes += static_cast<double>(a.nbytes());
  }
  double llama_planned = 0;
  const bench::LlamaShape lshape = bench::matching_llama(shape, hybrid_bytes, &llama_planned);

  std::printf(
      "hybrid: %d layers (%d gated-delta linear attention with %d key heads / %d value heads of "
      "%d, conv %d; %d full attention with %d heads / %d kv of %d, rotary share %.2f), hidden %d, "
      "MLP %d, vocab %d%s, 4-bit affine group 64: %.4f GB of weights read per decoded token\n",
      shape.layers, shape.linear_layers(), shape.key_heads, shape.value_heads, shape.key_dim,
      shape.conv_kernel, shape.full_layers(), shape.heads, shape.kv_heads, shape.head_dim,
      static_cast<double>(shape.partial_rotary), shape.hidden, shape.inter, shape.vocab,
      shape.tied ? ", tied head" : "", hybrid_bytes / 1e9);

  std::unique_ptr<bench::LlamaPeer> peer;
  double llama_bytes = llama_planned;
  double llama_kv_per_pos = 2.0 * lshape.layers * lshape.kv_heads * lshape.head_dim * 2;  // f16
  if (!opt.ours_only) {
    const std::string base = opt.dir.empty() ? bench::temp_root() + "/qeta_qwen35_decode" : opt.dir;
    // One context for every run (emptied before each prefill) and a minimal second one.
    const int rows = opt.batch_rows.empty()
                         ? 0
                         : *std::max_element(opt.batch_rows.begin(), opt.batch_rows.end());
    peer =
        bench::open_llama_peer(QETA_PEER_LIB_DIR, lshape, base, longest + opt.gen + 64, llama_bytes,
                               opt.peer_cpu, rows, opt.short_prompt + kRowWarm + kRowSteps + 16);
  }
  std::printf(
      "llama (peer): %d layers, hidden %d, %d heads / %d kv of %d, MLP %d, vocab %d%s, Q4_0: "
      "%.4f GB of weights read per decoded token (%+.2f %% against the hybrid)\n",
      lshape.layers, lshape.hidden, lshape.heads, lshape.kv_heads, lshape.head_dim, lshape.inter,
      lshape.vocab, lshape.tied ? ", tied head" : "", llama_bytes / 1e9,
      100 * (llama_bytes / hybrid_bytes - 1));
  if (std::abs(llama_bytes / hybrid_bytes - 1) > 0.05) {
    throw std::runtime_error("the Llama's weight bytes are not within 5 % of the hybrid's");
  }

  // Sanity: the random weights give finite logits.
  tensor::set_qmm_int8_activations(false);
  ours.reset();
  if (!finite_logits(ours.forward(random_tokens(16, vocab, 3)))) {
    throw std::runtime_error("the hybrid forward gives non-finite logits");
  }
  std::printf(
      "prompts %s tokens (each from an empty state); decode %d tokens, greedy, after a %d-token "
      "prompt and after the %d-token prefill; %d rounds (the %d-token prompt in the first %d); "
      "sides alternate within each round\n",
      [&] {
        std::string s;
        for (int p : opt.prompts) s += (s.empty() ? "" : ", ") + std::to_string(p);
        return s;
      }()
          .c_str(),
      opt.gen, opt.short_prompt, longest, opt.rounds, longest, opt.long_rounds);

  for (int threads : opt.threads) {
    tensor::detail::set_thread_count(threads);
    using Ctx = bench::LlamaPeer::Ctx;
    const std::vector<int32_t> short_prompt = random_tokens(opt.short_prompt, vocab, 21);
    std::map<int, std::vector<int32_t>> prompts;
    for (int p : opt.prompts) prompts[p] = random_tokens(p, vocab, 9 + uint32_t(p));
    // Warm both sides: a prefill of the first length and a few decode steps after it (the first
    // of llama.cpp's decode steps after its first batch are much slower than the rest).
    const std::vector<int32_t> warm = random_tokens(opt.prompts.front(), vocab, 5);
    if (peer) bench::warm_peer(*peer, threads, warm);
    for (const std::string& s : opt.settings) {
      tensor::set_qmm_int8_activations(s == "int8");
      ours.prefill(warm);
      ours.decode(1, 8);
      ours.reset();
    }

    std::vector<std::string> sides;
    if (peer) sides.push_back("llama.cpp");
    for (const std::string& s : opt.settings) sides.push_back("ours " + s);
    std::map<std::string, Runs> runs;
    std::vector<std::string> loads;
    for (int round = 0; round < opt.rounds; ++round) {
      loads.push_back(bench::load_average());
      const double bw = bench::read_bandwidth_gbs(size_t{1} << 30);
      const bool long_round = round < opt.long_rounds;
      std::vector<std::string> order = sides;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const std::string& side : order) {
        Runs& r = runs[side];
        r.bw.push_back(bw);
        if (side == "llama.cpp") {
          peer->resume();
          for (int p : opt.prompts) {
            if (p == longest && !long_round) continue;
            peer->truncate(Ctx::short_run, 0);
            auto t0 = Clock::now();
            peer->feed(Ctx::short_run, prompts[p]);
            const double rate = p / seconds_since(t0);
            r.prefill[p].push_back(rate);
            if (p != longest) continue;
            t0 = Clock::now();
            peer->decode(Ctx::short_run, 2, opt.gen);
            r.dec_long.push_back(opt.gen / seconds_since(t0));
          }
          r.dec_short.push_back(bench::peer_decode_rate(*peer, short_prompt, opt.gen));
          peer->pause();
          r.short_bytes = llama_bytes + llama_kv_per_pos * (opt.short_prompt + opt.gen);
          r.long_bytes = llama_bytes + llama_kv_per_pos * (longest + opt.gen);
        } else {
          tensor::set_qmm_int8_activations(side == "ours int8");
          CacheBytes at_long;
          for (int p : opt.prompts) {
            if (p == longest && !long_round) continue;
            r.prefill[p].push_back(ours.prefill(prompts[p]));
            if (p != longest) continue;
            r.dec_long.push_back(ours.decode(2, opt.gen));
            at_long = ours.cache_bytes();
          }
          ours.reset();
          ours.forward(short_prompt);
          r.dec_short.push_back(ours.decode(2, opt.gen));
          const CacheBytes at_short = ours.cache_bytes();
          ours.reset();
          r.short_bytes = hybrid_bytes + at_short.per_step();
          if (long_round) r.long_bytes = hybrid_bytes + at_long.per_step();
        }
      }
    }

    const Spread bw = spread(runs[sides.front()].bw);
    std::string load_list;
    for (const std::string& l : loads) load_list += (load_list.empty() ? "" : " ") + l;
    std::printf(
        "\n-- %d threads: read bandwidth %.1f GB/s [%.1f..%.1f]; load average at each round's "
        "start: %s\n",
        threads, bw.mid, bw.lo, bw.hi, load_list.c_str());
    std::printf("%-11s", "");
    for (int p : opt.prompts) {
      std::printf(" %-24s", ("prefill " + std::to_string(p) + " t/s").c_str());
    }
    std::printf(" %-24s %-24s %s\n",
                ("decode t/s, ctx " + std::to_string(opt.short_prompt)).c_str(),
                ("decode t/s, ctx " + std::to_string(longest)).c_str(),
                "share of read bandwidth (short / long)");
    for (const std::string& side : sides) {
      Runs& r = runs[side];
      std::vector<double> share_s, share_l;
      // The long rounds are the first ones: round i's bandwidth goes with either figure i.
      for (size_t i = 0; i < r.dec_short.size(); ++i) {
        share_s.push_back(r.dec_short[i] * r.short_bytes / (r.bw[i] * 1e9));
      }
      for (size_t i = 0; i < r.dec_long.size(); ++i) {
        share_l.push_back(r.dec_long[i] * r.long_bytes / (r.bw[i] * 1e9));
      }
      std::printf("%-11s", side.c_str());
      for (int p : opt.prompts) std::printf(" %-24s", cell(spread(r.prefill[p])).c_str());
      std::printf(" %-24s %-24s %.2f / %.2f\n", cell(spread(r.dec_short)).c_str(),
                  cell(spread(r.dec_long)).c_str(), spread(share_s).mid, spread(share_l).mid);
    }
    for (const std::string& side : sides) {
      const Runs& r = runs[side];
      std::printf("%-11s bytes moved per decoded token: %.4f GB at ctx %d, %.4f GB at ctx %d\n",
                  side.c_str(), r.short_bytes / 1e9, opt.short_prompt, r.long_bytes / 1e9, longest);
    }
    if (peer) {
      Runs& base = runs["llama.cpp"];
      auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) {
        // Per round: both figures of a round were taken under the same machine load.
        std::vector<double> q;
        for (size_t i = 0; i < a.size() && i < b.size(); ++i) q.push_back(a[i] / b[i]);
        const Spread s = spread(q);
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.2f [%.2f..%.2f]", s.mid, s.lo, s.hi);
        return std::string(buf);
      };
      for (const std::string& side : sides) {
        if (side == "llama.cpp") continue;
        Runs& r = runs[side];
        std::printf("%-11s ratio to llama.cpp:", side.c_str());
        for (int p : opt.prompts) {
          std::printf(" prefill %d %s,", p, ratio(r.prefill[p], base.prefill[p]).c_str());
        }
        std::printf(" decode ctx %d %s, decode ctx %d %s\n", opt.short_prompt,
                    ratio(r.dec_short, base.dec_short).c_str(), longest,
                    ratio(r.dec_long, base.dec_long).c_str());
      }
    }

    if (opt.profile && threads == opt.threads.front()) {
      for (const std::string& s : opt.settings) {
        tensor::set_qmm_int8_activations(s == "int8");
        const int steps = 32;
        const std::string tag =
            "profile, " + std::to_string(threads) + " threads, ours " + s + ": ";
        // The first prompt length only: a profile of the longest prefill would take as long as
        // a round.
        const int first = opt.prompts.front();
        bench::OpProfile prof;
        ours.profile = &prof;
        prof.install();
        ours.prefill(prompts[first]);
        prof.uninstall();
        ours.profile = nullptr;
        std::printf("\n%s", tag.c_str());
        prof.print(stdout, "one prefill of " + std::to_string(first) + " tokens", 1);
        ours.reset();
        ours.forward(short_prompt);
        ours.profile = &prof;
        prof.install();
        ours.decode(2, steps);
        prof.uninstall();
        ours.profile = nullptr;
        std::printf("%s", tag.c_str());
        prof.print(stdout, "one decode step at context " + std::to_string(opt.short_prompt), steps);

        // By stage: each mark evaluates its stage, so the stages' times add up to a slower step
        // than the unmarked one, but show where the step goes.
        ours.reset();
        ours.forward(short_prompt);
        quon::prof::set_enabled(true);
        quon::prof::reset();
        ours.decode(2, steps);
        print_stage_profile(
            ("one decode step at context " + std::to_string(opt.short_prompt) + ", ours " + s)
                .c_str(),
            steps);
        ours.reset();
        quon::prof::reset();
        ours.forward(prompts[first]);
        print_stage_profile(
            ("one prefill of " + std::to_string(first) + " tokens, ours " + s).c_str(), first);
        quon::prof::set_enabled(false);
        ours.reset();
      }
    }
  }
  tensor::set_qmm_int8_activations(false);
  ours.reset();
  // `count` rows, each after a short prompt of its own prefilled alone, and each row's next
  // token, greedy.
  struct DecodingRows {
    std::vector<std::shared_ptr<quon::ArchRowState>> states;
    std::vector<quon::ArchRowState*> rows;
    std::vector<int32_t> next;
  };
  auto decoding_rows = [&](const quon::ArchBatchFn& batch, int count) {
    DecodingRows d;
    for (int b = 0; b < count; ++b) {
      d.states.push_back(quon::arch_new_row_state(ours.cfg.arch));
      d.rows.push_back(d.states.back().get());
      const std::vector<int32_t> p = random_tokens(opt.short_prompt, vocab, 700u + uint32_t(b));
      std::vector<quon::ArchRowState*> one{d.rows.back()};
      mx::array l = batch({mx::array(p, {opt.short_prompt}, mx::int32)}, one, ours.w, ours.cfg);
      d.next.push_back(quon::sample_token(mx::reshape(l, {vocab}), 1, 0.0f, 1.0f, 0.0f));
    }
    return d;
  };
  if (!opt.batch_rows.empty()) {
    const int threads = opt.threads.front();
    tensor::detail::set_thread_count(threads);
    if (peer) peer->set_threads(threads);
    const quon::ArchBatchFn* batch = quon::arch_batch_fn(ours.cfg.arch);
    if (batch == nullptr) throw std::runtime_error("no batched forward for " + ours.cfg.arch);
    const int most = *std::max_element(opt.batch_rows.begin(), opt.batch_rows.end());
    std::vector<std::string> sides;
    if (peer) sides.push_back("llama.cpp");
    for (const std::string& s : opt.settings) sides.push_back("ours " + s);
    // Seconds per step by side and row count, one figure per round.
    std::map<std::string, std::map<int, std::vector<double>>> step_s;
    // Our side's steps of B rows after their own prompts; with `prof`, profiled.
    auto ours_steps = [&](int B, bench::OpProfile* prof) {
      auto [states, rows, next] = decoding_rows(*batch, B);
      auto run_steps = [&](int n) {
        const auto t0 = Clock::now();
        for (int s = 0; s < n; ++s) {
          std::vector<mx::array> in;
          for (int32_t t : next) in.push_back(mx::array({t}, {1}, mx::int32));
          const auto f0 = Clock::now();
          mx::array logits = (*batch)(in, rows, ours.w, ours.cfg);
          logits.eval();
          if (prof) {
            prof->add_forward_wall(ns_since(f0));
            prof->set_sampling(true);
          }
          const auto s0 = Clock::now();
          for (int b = 0; b < B; ++b) {
            next[size_t(b)] =
                quon::sample_token(mx::reshape(mx::slice(logits, {b, 0}, {b + 1, vocab}), {vocab}),
                                   1, 0.0f, 1.0f, 0.0f);
          }
          if (prof) {
            prof->add_sampling_wall(ns_since(s0));
            prof->set_sampling(false);
          }
        }
        return seconds_since(t0) / n;
      };
      run_steps(kRowWarm);
      if (prof) prof->install();
      const double t = run_steps(kRowSteps);
      if (prof) prof->uninstall();
      return t;
    };
    std::vector<std::string> loads;
    for (int round = 0; round < opt.rounds; ++round) {
      loads.push_back(bench::load_average());
      std::vector<std::string> order = sides;
      if (round % 2 == 1) std::reverse(order.begin(), order.end());
      for (const std::string& side : order) {
        if (side == "llama.cpp") peer->resume();
        tensor::set_qmm_int8_activations(side == "ours int8");
        for (int B : opt.batch_rows) {
          double t;
          if (side == "llama.cpp") {
            std::vector<std::vector<int32_t>> prompts;
            for (int b = 0; b < B; ++b) {
              prompts.push_back(random_tokens(opt.short_prompt, peer->vocab(), 700u + uint32_t(b)));
            }
            t = peer->decode_rows(prompts, kRowWarm, kRowSteps);
          } else {
            t = ours_steps(B, nullptr);
          }
          step_s[side][B].push_back(t);
        }
        if (side == "llama.cpp") peer->pause();
      }
    }
    tensor::set_qmm_int8_activations(false);
    std::string load_list;
    for (const std::string& l : loads) load_list += (load_list.empty() ? "" : " ") + l;
    std::printf(
        "\nbatched decode steps, %d threads: B rows after prompts of %d tokens each, %d steps "
        "after %d warm-up ones; ours through the batched forward, llama.cpp one llama_decode of B "
        "tokens (one per sequence) a step; %d rounds, sides alternating; load average at each "
        "round's start: %s\n",
        threads, opt.short_prompt, kRowSteps, kRowWarm, opt.rounds, load_list.c_str());
    std::printf("%-6s", "rows");
    for (const std::string& side : sides) {
      std::printf(" %-32s", (side + ": ms per step, t/s").c_str());
    }
    if (peer) std::printf(" ratio of aggregate t/s to llama.cpp's");
    std::printf("\n");
    for (int B : opt.batch_rows) {
      std::printf("%-6d", B);
      for (const std::string& side : sides) {
        const Spread s = spread(step_s[side][B]);
        char c[64];
        std::snprintf(c, sizeof c, "%.1f [%.1f..%.1f], %.1f", 1000 * s.mid, 1000 * s.lo,
                      1000 * s.hi, B / s.mid);
        std::printf(" %-32s", c);
      }
      for (const std::string& side : sides) {
        if (side == "llama.cpp") continue;
        std::vector<double> q;  // per round: both figures under the same load
        const std::vector<double>& a = step_s[side][B];
        const std::vector<double>& p = step_s["llama.cpp"][B];
        for (size_t i = 0; i < a.size() && i < p.size(); ++i) q.push_back(p[i] / a[i]);
        if (q.empty()) continue;
        const Spread s = spread(q);
        std::printf(" %s %.2f [%.2f..%.2f]", side.c_str() + 5, s.mid, s.lo, s.hi);
      }
      std::printf("\n");
    }
    if (opt.profile) {
      for (const std::string& s : opt.settings) {
        tensor::set_qmm_int8_activations(s == "int8");
        bench::OpProfile prof;
        ours_steps(most, &prof);
        std::printf("\nprofile, %d threads, ours %s: ", threads, s.c_str());
        prof.print(stdout, "one batched decode step of " + std::to_string(most) + " rows",
                   kRowSteps);
      }
      tensor::set_qmm_int8_activations(false);
    }
  }
  if (!opt.pieces.empty()) {
    tensor::detail::set_thread_count(opt.threads.front());
    const quon::ArchBatchFn* batch = quon::arch_batch_fn(ours.cfg.arch);
    if (batch == nullptr) throw std::runtime_error("no batched forward for " + ours.cfg.arch);
    const int P = opt.piece_prompt;
    const std::vector<int32_t> prompt = random_tokens(P, vocab, 901);
    auto solo = [&]() {
      std::shared_ptr<quon::ArchRowState> st = quon::arch_new_row_state(ours.cfg.arch);
      std::vector<quon::ArchRowState*> one{st.get()};
      const auto t0 = Clock::now();
      (*batch)({mx::array(prompt, {P}, mx::int32)}, one, ours.w, ours.cfg).eval();
      return seconds_since(t0);
    };
    const double solo_s = solo();
    std::printf(
        "\nmixed steps, %d threads: a prompt of %d tokens in pieces beside two decoding rows, "
        "through the batched forward; load average %s\nsolo prefill of the prompt: %.2f s "
        "(%.1f t/s)\n",
        opt.threads.front(), P, bench::load_average().c_str(), solo_s, P / solo_s);
    std::printf("%-6s %-8s %-14s %-14s %-14s %s\n", "piece", "steps", "median step s", "longest s",
                "prompt s", "vs solo");
    for (int piece : opt.pieces) {
      auto [states, rows, next] = decoding_rows(*batch, 2);
      states.push_back(quon::arch_new_row_state(ours.cfg.arch));
      rows.push_back(states.back().get());
      bench::OpProfile prof;
      const bool profiled = opt.profile && piece == opt.pieces.front();
      if (profiled) prof.install();
      std::vector<double> steps;
      const auto t0 = Clock::now();
      for (int at = 0; at < P; at += piece) {
        const int n = std::min(piece, P - at);
        std::vector<mx::array> in;
        for (int32_t t : next) in.push_back(mx::array({t}, {1}, mx::int32));
        in.push_back(mx::array(std::vector<int32_t>(prompt.begin() + at, prompt.begin() + at + n),
                               {n}, mx::int32));
        const auto f0 = Clock::now();
        mx::array logits = (*batch)(in, rows, ours.w, ours.cfg);
        logits.eval();
        if (profiled) prof.add_forward_wall(ns_since(f0));
        for (int b = 0; b < 2; ++b) {
          next[size_t(b)] = quon::sample_token(
              mx::reshape(mx::slice(logits, {b, 0}, {b + 1, vocab}), {vocab}), 1, 0.0f, 1.0f, 0.0f);
        }
        steps.push_back(seconds_since(f0));
      }
      const double total = seconds_since(t0);
      if (profiled) prof.uninstall();
      std::vector<double> sorted = steps;
      std::sort(sorted.begin(), sorted.end());
      std::printf("%-6d %-8zu %-14.3f %-14.3f %-14.2f %.2f\n", piece, steps.size(),
                  sorted[sorted.size() / 2], sorted.back(), total, total / solo_s);
      if (profiled) {
        std::printf("\nprofile, %d threads: ", opt.threads.front());
        prof.print(stdout, "one mixed step of two rows and a piece of " + std::to_string(piece),
                   static_cast<int>(steps.size()));
      }
    }
  }
  return 0;
}
