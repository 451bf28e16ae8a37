// Our Llama forward beside llama.cpp's prebuilt CPU build, in one process, on the same weights:
// synthetic models with Llama 3 8B and Llama 3.2 1B shapes, 4-bit (our affine layout with group
// 64; Q4_0 for llama.cpp, holding the same values). The two sides alternate within each cycle
// (the order flips every cycle), at each thread count, and every cycle measures the machine's
// read bandwidth first, so a change in the load of the shared machine falls on both sides.
//
// Per side and thread count it prints prefill tokens/s (one prompt), greedy decode tokens/s at
// a short context and at a long one, the ratio to llama.cpp, and the share of the read bandwidth
// the decode reaches; then a per-op profile of one decode step and of one prefill.
//
// usage: quon_side_by_side [--models 1b,8b] [--threads 15,8] [--cycles N] [--settings int8,exact]
//                          [--prompt 512] [--gen 128] [--ctx 4096] [--dir ROOT] [--no-profile]
//                          [--ours-only]
#include <algorithm>
#include <chrono>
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
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/sampler.h"

using bench::Clock;
using bench::seconds_since;

namespace {

// The defaults for a run without flags. parse() overwrites them and rejects bad combinations, so
// run() uses the values without checking them again.
struct Options {
  std::vector<std::string> models{"1b"};
  std::vector<int> threads{15, 8};
  int cycles = 3;
  std::vector<std::string> settings{"int8", "exact"};
  int prompt = 512;
  int gen = 128;
  int ctx = 4096;
  std::string dir;
  bool profile = true;
  bool ours_only = false;  // profiling our side alone, without llama.cpp
};


// Ends the process with status 2. Since it never returns, the checks in parse() need no error path
// of their own.
[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_side_by_side [--models 1b,8b] [--threads 15,8] [--cycles N]\n"
               "                         [--settings int8,exact] [--prompt N] [--gen N] "
               "[--ctx N] [--dir ROOT] [--no-profile] [--ours-only]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--models", &o.models},
                           {"--threads", &o.threads},
                           {"--cycles", &o.cycles},
                           {"--settings", &o.settings},
                           {"--prompt", &o.prompt},
                           {"--gen", &o.gen},
                           {"--ctx", &o.ctx},
                           {"--dir", &o.dir},
                           {"--no-profile", &o.profile, false},
                           {"--ours-only", &o.ours_only}})) {
    usage();
  }
  // The long context may not be shorter than the prompt, and none of the lists may be empty: run()
  // takes the front of the thread list and of the sides.
  if (o.cycles < 1 || o.prompt < 1 || o.gen < 2 || o.ctx < o.prompt || o.models.empty() ||
      o.threads.empty() || o.settings.empty()) {
    usage();
  }
  for (const std::string& s : o.settings) {
    if (s != "int8" && s != "exact") usage();
  }
  // More threads than the machine has only measures the scheduler: such counts become the
  // machine's own (once).
  if (!bench::clamp_thread_list(o.threads)) usage();
  // Every model name is looked up here because run() dereferences the result of llama_shape()
  // without a null check.
  for (const std::string& m : o.models) {
    if (bench::llama_shape(m) == nullptr) usage();
  }
  return o;
}

// --- the machine -------------------------------------------------------------------------------

// The best of a few passes of `threads` threads summing disjoint slices of a buffer far larger
// than the caches.
class Bandwidth {
 public:
  // 1 GiB of 8-byte words, 134217728 in all. Writing to each one makes the system back the pages
  // with real memory before the first measurement.
  Bandwidth() : buf_((size_t{1} << 30) / sizeof(uint64_t)) {
    for (size_t i = 0; i < buf_.size(); ++i) buf_[i] = i;
  }
  double measure(int threads) {
    const size_t n = buf_.size();
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    double best = 0;
    // Each pass starts and joins its own threads inside the timed span, and the fastest of the
    // four passes counts, which discards passes disturbed by other load.
    for (int pass = 0; pass < 4; ++pass) {
      auto t0 = Clock::now();
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running; the rest is by reference, which holds because the threads are joined within the
        // pass.
        pool.emplace_back([&, t] {
          // Multiplying before dividing makes the slices meet without gaps or overlap: 10 words
          // over 3 threads give [0,3), [3,6) and [6,10).
          const size_t lo = n * size_t(t) / size_t(threads),
                       hi = n * size_t(t + 1) / size_t(threads);
          // Four separate sums keep one addition from waiting for the previous one, so the loop is
          // limited by memory rather than by a single dependency chain. Up to three words at the
          // end of a slice are not read.
          uint64_t a = 0, b = 0, c = 0, d = 0;
          for (size_t i = lo; i + 4 <= hi; i += 4) {
            a += buf_[i];
            b += buf_[i + 1];
            c += buf_[i + 2];
            d += buf_[i + 3];
          }
          sums[size_t(t)] = a + b + c + d;
        });
      }
      for (auto& th : pool) th.join();
      best = std::max(best, static_cast<double>(n * sizeof(uint64_t)) / seconds_since(t0) / 1e9);
    }
    uint64_t total = 0;
    for (uint64_t s : sums) total += s;
    // Folding the sums into a member that run() reads at its end keeps the compiler from dropping
    // the read loops as unused.
    sink_ += total;
    return best;
  }
  uint64_t sink_ = 0;

 private:
  std::vector<uint64_t> buf_;
};

using bench::random_tokens;

// --- our side -----------------------------------------------------------------------------------

struct Ours {
  quon::ModelConfig cfg;
  quon::WeightMap w;
  // Not owned. Null during the timed cycles; run() points it at a local OpProfile only around the
  // profiled calls and must clear it before that object goes out of scope.
  bench::OpProfile* profile = nullptr;

  mx::array tokens(const std::vector<int32_t>& ids) {
    return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
  }
  mx::array forward(const std::vector<int32_t>& ids) {
    mx::array logits = quon::llama::forward(tokens(ids), w, cfg);
    // Evaluating here puts the computation inside the caller's timed span instead of leaving it to
    // whoever first reads the logits.
    logits.eval();
    return logits;
  }
  // Only raises a flag shared with the architecture code; the cache arrays are not touched here.
  void reset() { quon::arch_reset_flag() = true; }
  double prefill(const std::vector<int32_t>& ids) {
    // A prefill begins with a reset, while decode() does not, so the caller of decode() chooses
    // the context it continues from.
    reset();
    return bench::timed_prefill([this](const std::vector<int32_t>& t) { return forward(t); }, ids,
                                profile);
  }
  // Greedy steps from the cache as it is.
  double decode(int32_t first, int steps) {
    return bench::timed_decode([this](const std::vector<int32_t>& t) { return forward(t); }, first,
                               steps, profile);
  }
  // Stands in for a long prompt: every layer holds `ctx` positions, as after a prefill. The
  // attention reads them all whatever their values.
  void fill_cache(int ctx) {
    // Sizes the per-layer caches first, because the loop below assigns to them by index.
    quon::llama::reset_cache(cfg.num_hidden_layers);
    for (int i = 0; i < cfg.num_hidden_layers; ++i) {
      // The shape is batch, kv heads, positions, head size. At 2 bytes per bfloat16 value this is
      // the size that kv_bytes in run() assumes.
      mx::array k = mx::zeros({1, cfg.num_key_value_heads, ctx, cfg.head_dim}, mx::bfloat16);
      mx::array v = mx::zeros({1, cfg.num_key_value_heads, ctx, cfg.head_dim}, mx::bfloat16);
      // Materialises the zeros now, so that the first timed decode step does not pay for creating
      // them.
      mx::eval(k, v);
      quon::llama::k_caches[static_cast<size_t>(i)] = k;
      quon::llama::v_caches[static_cast<size_t>(i)] = v;
    }
    // The length is kept apart from the arrays and has to match their position axis. Callers go
    // straight on to decode(), with no reset() in between.
    quon::llama::cache_len = ctx;
  }
};

// --- figures ------------------------------------------------------------------------------------

using bench::Spread;
using bench::spread;

// One entry per cycle in each vector. Index i means the same cycle in all of them, which the
// bandwidth shares and the per-cycle ratios depend on.
struct Runs {
  std::vector<double> prefill, dec_short, dec_long, bw;
};

std::string cell(const Spread& s) {
  char b[64];
  std::snprintf(b, sizeof b, "%8.1f [%.1f..%.1f]", s.mid, s.lo, s.hi);
  return b;
}

// Feeds the same 16 random tokens to both sides from a fresh start and compares the logits of the
// last position. It prints the result and does not stop the run on a mismatch.
void agreement(Ours& ours, bench::LlamaPeer& peer, int vocab) {
  const std::vector<int32_t> ids = random_tokens(16, vocab, 3);
  ours.reset();
  // Flattened and converted to float32 because the loops below read `vocab` plain floats through a
  // raw pointer.
  mx::array ol = mx::astype(mx::reshape(ours.forward(ids), {-1}), mx::float32);
  ol.eval();
  const float* a = ol.data<float>();
  peer.truncate(bench::LlamaPeer::Ctx::short_run, 0);
  peer.feed(bench::LlamaPeer::Ctx::short_run, ids);
  const std::vector<float> b = peer.last_logits(bench::LlamaPeer::Ctx::short_run);
  double ma = 0, mb = 0;
  for (int i = 0; i < vocab; ++i) {
    ma += a[i];
    mb += b[size_t(i)];
  }
  ma /= vocab;
  mb /= vocab;
  // Pearson correlation: with the means removed and the spread divided out, a constant offset or
  // scale between the sides does not matter. For 1,2,3 against 2,4,6 the sums are 4, 2 and 8, and
  // 4 / sqrt(16) = 1.
  double sab = 0, saa = 0, sbb = 0;
  for (int i = 0; i < vocab; ++i) {
    sab += (a[i] - ma) * (b[size_t(i)] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[size_t(i)] - mb) * (b[size_t(i)] - mb);
  }
  const int ta = static_cast<int>(std::max_element(a, a + vocab) - a);
  const int tb = static_cast<int>(std::max_element(b.begin(), b.end()) - b.begin());
  std::printf(
      "same model on both sides: last-position logits of a 16-token prompt correlate at %.5f, "
      "top token %s (%d / %d)\n",
      sab / std::sqrt(saa * sbb), ta == tb ? "the same" : "differs", ta, tb);
}

}  // namespace

int run(const Options& opt);

int main(int argc, char** argv) {
  return bench::run_main(argc, argv, "quon_side_by_side", parse, run);
}

// For each model it loads both sides and checks their agreement; then, for each thread count, it
// warms up, runs the alternating cycles, prints the table and the ratios, and profiles our side.
int run(const Options& opt) {
  // Line buffering makes each finished line appear at once even when the output goes to a pipe or
  // a file, which matters in a long run.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("CPU: %s\n", bench::cpu_summary().c_str());
  std::printf(
      "prompt %d tokens; decode %d tokens, greedy, at a short context and after %d positions; "
      "%d cycles; sides alternate within each cycle\n",
      opt.prompt, opt.gen, opt.ctx, opt.cycles);
  // Created once, outside the loops, so the 1 GiB buffer is allocated and filled a single time.
  Bandwidth bandwidth;
  bool prints_backend = true;
  for (const std::string& name : opt.models) {
    const bench::LlamaShape& shape = *bench::llama_shape(name);
    const bench::SyntheticModel files =
        bench::ensure_synthetic_llama(shape, opt.dir.empty() ? "" : opt.dir + "/" + name);

    Ours ours;
    ours.cfg = quon::load_config(files.dir);
    ours.w = quon::load_weights(files.dir);
    quon::preload_weights(ours.w);
    const int vocab = ours.cfg.vocab_size;
    // A decode step reads every weight once, except the embedding table, of which it reads one
    // row (unless the head is the table itself); at the long context also the whole cache.
    double weight_bytes = 0;
    for (const auto& [wname, a] : ours.w) {
      // rfind with position 0 tests for a prefix. With a tied head the table stays in the sum,
      // since computing the logits reads all of it.
      if (!shape.tied && wname.rfind("model.embed_tokens.", 0) == 0) continue;
      weight_bytes += static_cast<double>(a.nbytes());
    }
    // The first 2 stands for keys and values, the last for the bytes of a bfloat16. With 32
    // layers, context 4096, 8 kv heads and head size 128 that is 536870912 bytes, 0.537 GB.
    // Starting from 2.0 keeps the product in double, clear of int overflow.
    const double kv_bytes = 2.0 * shape.layers * opt.ctx * shape.kv_heads * shape.head_dim * 2;

    std::unique_ptr<bench::LlamaPeer> peer_owner;
    if (!opt.ours_only) {
      // Both sizes leave 64 positions to spare beyond the generated tokens: with the defaults 512
      // + 128 + 64 = 704 and 4096 + 128 + 64 = 4288.
      peer_owner = std::make_unique<bench::LlamaPeer>(QETA_PEER_LIB_DIR, files.gguf,
                                                      opt.prompt + opt.gen + 64,
                                                      opt.ctx + opt.gen + 64, opt.prompt);
    }
    if (prints_backend && peer_owner) {
      std::printf("llama.cpp: node-llama-cpp 3.21.1 prebuilt CPU libraries, backend %s\n",
                  peer_owner->backend().c_str());
      prints_backend = false;
    }
    std::printf(
        "\n== %s: Llama %s shapes (%d layers, hidden %d, %d heads / %d kv, ffn %d, vocab %d%s), "
        "%.3f GB of weights read per decoded token (+%.3f GB of cache at context %d)\n",
        shape.name, shape.name, shape.layers, shape.hidden, shape.heads, shape.kv_heads,
        shape.inter, shape.vocab, shape.tied ? ", tied head" : "", weight_bytes / 1e9,
        kv_bytes / 1e9, opt.ctx);
    // The agreement check runs with int8 activations off, that is, under the "exact" setting.
    tensor::set_qmm_int8_activations(false);
    if (peer_owner) agreement(ours, *peer_owner, vocab);

    for (int threads : opt.threads) {
      // Applies to our side only; the peer gets the same count through its own set_threads()
      // below.
      tensor::detail::set_thread_count(threads);
      using Ctx = bench::LlamaPeer::Ctx;
      const std::vector<int32_t> prompt = random_tokens(opt.prompt, vocab, 9);
      double peer_fill = 0;
      if (peer_owner) {
        bench::LlamaPeer& peer = *peer_owner;
        peer.set_threads(threads);
        // Warm both sides, and give llama.cpp its long context once (positions past it are
        // dropped after each long run).
        peer.truncate(Ctx::short_run, 0);
        peer.feed(Ctx::short_run, random_tokens(32, vocab, 5));
        peer.decode(Ctx::short_run, 1, 4);
        auto f0 = Clock::now();
        peer.truncate(Ctx::long_run, 0);
        peer.feed(Ctx::long_run, random_tokens(opt.ctx, vocab, 17));
        peer_fill = opt.ctx / seconds_since(f0);
        peer.pause();
      }
      // Each setting gets its own short prefill and decode, so that neither enters the cycles
      // without a warm-up.
      for (const std::string& s : opt.settings) {
        tensor::set_qmm_int8_activations(s == "int8");
        ours.prefill(random_tokens(32, vocab, 5));
        ours.decode(1, 4);
      }

      std::map<std::string, Runs> runs;
      std::vector<std::string> sides;
      // These labels are also keys: the cycle loop compares against "llama.cpp" and "ours int8"
      // literally, so a renamed label has to change there too.
      if (peer_owner) sides.push_back("llama.cpp");
      std::vector<std::string> loads;
      for (const std::string& s : opt.settings) sides.push_back("ours " + s);
      for (int c = 0; c < opt.cycles; ++c) {
        loads.push_back(bench::load_average());
        // Measured once per cycle and stored for every side, so all sides of a cycle are set
        // against the same figure.
        const double bw = bandwidth.measure(threads);
        std::vector<std::string> order = sides;
        // Odd cycles run backwards, so no side keeps the first place: llama.cpp, int8, exact
        // becomes exact, int8, llama.cpp.
        if (c % 2 == 1) std::reverse(order.begin(), order.end());
        for (const std::string& side : order) {
          Runs& r = runs[side];
          r.bw.push_back(bw);
          if (side == "llama.cpp") {
            bench::LlamaPeer& peer = *peer_owner;
            // The peer is resumed only for its own turn and paused again at the end of it, before
            // our side is timed.
            peer.resume();
            peer.truncate(Ctx::short_run, 0);
            auto t0 = Clock::now();
            peer.feed(Ctx::short_run, prompt);
            r.prefill.push_back(opt.prompt / seconds_since(t0));
            // Drops the prompt and feeds a single token, so the short decode starts from one
            // position, as our side does below.
            peer.truncate(Ctx::short_run, 0);
            peer.feed(Ctx::short_run, {1});
            t0 = Clock::now();
            peer.decode(Ctx::short_run, 2, opt.gen);
            r.dec_short.push_back(opt.gen / seconds_since(t0));
            t0 = Clock::now();
            peer.decode(Ctx::long_run, 2, opt.gen);
            r.dec_long.push_back(opt.gen / seconds_since(t0));
            // Cuts the generated tokens off again, so every cycle decodes from the same length.
            // Without this the second default cycle would reach 4096 + 2 * 128 = 4352 positions,
            // more than the 4288 asked for.
            peer.truncate(Ctx::long_run, opt.ctx);
            peer.pause();
          } else {
            // The switch is global, so it is set again on every turn; otherwise a side would run
            // with the setting of the one before it.
            tensor::set_qmm_int8_activations(side == "ours int8");
            r.prefill.push_back(ours.prefill(prompt));
            ours.reset();
            ours.forward({1});
            r.dec_short.push_back(ours.decode(2, opt.gen));
            // Builds a new cache of exactly opt.ctx positions each time, so our side needs no
            // truncation after the long decode.
            ours.fill_cache(opt.ctx);
            r.dec_long.push_back(ours.decode(2, opt.gen));
            ours.reset();
          }
        }
      }

      // Every side holds the same bandwidth list, so the first one speaks for all.
      const Spread bw = spread(runs[sides.front()].bw);
      std::string load_list;
      for (const std::string& l : loads) load_list += (load_list.empty() ? "" : " ") + l;
      std::printf(
          "\n-- %s, %d threads: read bandwidth %.1f GB/s [%.1f..%.1f]; load average at each "
          "cycle's start: %s",
          shape.name, threads, bw.mid, bw.lo, bw.hi, load_list.c_str());
      if (peer_owner) {
        std::printf(" (llama.cpp filled its %d-position context at %.1f tokens/s)", opt.ctx,
                    peer_fill);
      }
      std::printf("\n");
      std::printf("%-12s %-26s %-26s %-26s  %s\n", "", "prefill tokens/s",
                  "decode t/s, short context",
                  ("decode t/s, context " + std::to_string(opt.ctx)).c_str(),
                  "share of read bandwidth (short / long)");
      // Null with --ours-only, which leaves out the ratio lines. The pointer stays valid while
      // runs[side] is used below, because a std::map does not move its elements.
      const Runs* base = peer_owner ? &runs["llama.cpp"] : nullptr;
      for (const std::string& side : sides) {
        const Runs& r = runs[side];
        std::vector<double> share_s, share_l;
        for (size_t i = 0; i < r.dec_short.size(); ++i) {
          // Tokens per second times bytes per token, over the bandwidth of the same cycle: 10
          // tokens/s at 4.5 GB each against 60 GB/s gives 0.75.
          share_s.push_back(r.dec_short[i] * weight_bytes / (r.bw[i] * 1e9));
          // At the long context a step also reads the keys and values of all cached positions, so
          // their size is added to the weights.
          share_l.push_back(r.dec_long[i] * (weight_bytes + kv_bytes) / (r.bw[i] * 1e9));
        }
        std::printf("%-12s %-26s %-26s %-26s  %.2f / %.2f\n", side.c_str(),
                    cell(spread(r.prefill)).c_str(), cell(spread(r.dec_short)).c_str(),
                    cell(spread(r.dec_long)).c_str(), spread(share_s).mid, spread(share_l).mid);
      }
      for (const std::string& side : sides) {
        if (base == nullptr || side == "llama.cpp") continue;
        const Runs& r = runs[side];
        auto ratio = [&](const std::vector<double>& a, const std::vector<double>& b) {
          // Per cycle: both figures of a cycle were taken under the same machine load.
          std::vector<double> q;
          // The spread is taken over the ratios, not over the speeds. If we reach 10 and then 6
          // against 5 and then 3, both ratios are 2, although the speeds dropped.
          for (size_t i = 0; i < a.size(); ++i) q.push_back(a[i] / b[i]);
          const Spread s = spread(q);
          char buf[48];
          std::snprintf(buf, sizeof buf, "%.2f [%.2f..%.2f]", s.mid, s.lo, s.hi);
          return std::string(buf);
        };
        std::printf("%-12s ratio to llama.cpp: prefill %s, decode short %s, decode long %s\n",
                    side.c_str(), ratio(r.prefill, base->prefill).c_str(),
                    ratio(r.dec_short, base->dec_short).c_str(),
                    ratio(r.dec_long, base->dec_long).c_str());
      }

      // Profiling is limited to the first thread count and runs after the timed cycles, so its
      // hooks are never installed while the figures above are taken.
      if (opt.profile && threads == opt.threads.front()) {
        for (const std::string& s : opt.settings) {
          tensor::set_qmm_int8_activations(s == "int8");
          bench::OpProfile prof;
          // The steps are recorded together; the count goes to print() beside the label for one
          // step. The prefill below passes 1, being a single run.
          const int steps = 32;
          ours.reset();
          ours.forward({1});
          ours.profile = &prof;
          // Installed only after the reset and the one-token forward, so that this preparation
          // stays out of the profile.
          prof.install();
          ours.decode(2, steps);
          prof.uninstall();
          ours.profile = nullptr;
          std::printf("\nprofile, %s, %d threads, ours %s: ", shape.name, threads, s.c_str());
          prof.print(stdout, "one decode step at a short context", steps);

          // The cache is filled while no profile is installed, which keeps the creation of the
          // zeros out of the figures.
          ours.fill_cache(opt.ctx);
          ours.profile = &prof;
          prof.install();
          ours.decode(2, steps);
          prof.uninstall();
          ours.profile = nullptr;
          std::printf("profile, %s, %d threads, ours %s: ", shape.name, threads, s.c_str());
          prof.print(stdout, "one decode step at context " + std::to_string(opt.ctx), steps);

          ours.profile = &prof;
          prof.install();
          ours.prefill(prompt);
          prof.uninstall();
          ours.profile = nullptr;
          std::printf("profile, %s, %d threads, ours %s: ", shape.name, threads, s.c_str());
          prof.print(stdout, "one prefill of " + std::to_string(opt.prompt) + " tokens", 1);
          ours.reset();
        }
      }
    }
    // The switch and the caches are shared by the whole process, so both are put back before the
    // next model, which may have another number of layers.
    tensor::set_qmm_int8_activations(false);
    ours.reset();
    quon::llama::reset_cache(ours.cfg.num_hidden_layers);
  }
  // Using sink_ in the exit status gives the bandwidth sums a visible effect, so their loops
  // cannot be optimised away.
  return bandwidth.sink_ == 42 ? 1 : 0;
}
