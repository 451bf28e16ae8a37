// Qwen4Exp's decode beside llama.cpp's prebuilt CPU build, in one process. Our side runs a
// synthetic 4-bit Qwen4Exp checkpoint of realistic widths (bench/synthetic_qwen4exp.h) through
// the registered forward over the loaded weight map, whose expert stacks and n-gram tables stay
// lazy: the routed experts come through the expert cache and the n-gram rows through positional
// reads of the shards. It decodes from the page cache and cold (the shards' pages dropped before
// every step), with the bytes read a token (the process's read calls over the step: experts and
// n-gram rows) and the read bandwidth of the same shards measured in each round. llama.cpp decodes
// the synthetic Q4_0 Llama whose weight bytes per token are within 5 % of ours' active bytes (the
// resident weights a token reads, top-k experts a layer and its n-gram rows); the models differ,
// so only speeds are compared.
//
// usage: quon_qwen4exp_decode [--threads 8] [--rounds 3] [--gen 32] [--dir ROOT] [--ours-only]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/decode_bench.h"
#include "bench/llama_peer.h"
#include "bench/page_cache.h"
#include "bench/synthetic_llama.h"
#include "bench/synthetic_qwen35.h"
#include "bench/synthetic_qwen4exp.h"
#include "bench/synthetic_weights.h"
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"

using bench::Clock;
using bench::seconds_since;
using bench::Spread;
using bench::spread;

namespace {

struct Options {
  int threads = 8;
  int rounds = 3;
  int gen = 32;
  std::string dir;
  bool ours_only = false;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_qwen4exp_decode [--threads 8] [--rounds N] [--gen N] [--dir ROOT] "
               "[--ours-only]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--threads", &o.threads},
                           {"--rounds", &o.rounds},
                           {"--gen", &o.gen},
                           {"--dir", &o.dir},
                           {"--ours-only", &o.ours_only}})) {
    usage();
  }
  if (o.threads < 1 || o.rounds < 1 || o.gen < 2) usage();
  o.threads = bench::clamp_threads(o.threads);
  return o;
}

// The process's read calls so far ("rchar", page cache included) and what reached the storage
// ("read_bytes").
struct IoCount {
  uint64_t rchar = 0, storage = 0;
};

IoCount io_now() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  IoCount c;
  while (in >> key >> value) {
    if (key == "rchar:") c.rchar = value;
    if (key == "read_bytes:") c.storage = value;
  }
  return c;
}

using bench::random_tokens;

bool starts(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool has(const std::string& s, const std::string& p) { return s.find(p) != std::string::npos; }

using Ours = bench::RegisteredModel;

struct Run {
  double rate = 0;          // tokens per second
  double read_per_tok = 0;  // bytes of read calls a step
  double storage_per_tok = 0;
};

// `steps` single-token forwards after the prompt of a new sequence, each fed the next token of
// a fixed random stream: a random model's greedy text soon repeats one token, whose routing would
// keep every expert it needs in the cache. `before_step` runs outside the timing and the counts.
template <typename BeforeStep>
Run decode(Ours& ours, const std::vector<int32_t>& prompt, int steps,
           const BeforeStep& before_step) {
  quon::arch_reset_flag() = true;
  ours.forward(prompt);
  const std::vector<int32_t> stream =
      random_tokens(steps, ours.cfg.vocab_size, 7u + static_cast<uint32_t>(prompt.size()));
  double total = 0;
  uint64_t read = 0, storage = 0;
  for (int i = 0; i < steps; ++i) {
    before_step();
    const IoCount a = io_now();
    const Clock::time_point t0 = Clock::now();
    ours.forward({stream[static_cast<size_t>(i)]});
    total += seconds_since(t0);
    const IoCount b = io_now();
    read += b.rchar - a.rchar;
    storage += b.storage - a.storage;
  }
  return {steps / total, static_cast<double>(read) / steps, static_cast<double>(storage) / steps};
}

int run(const Options& opt) {
  std::printf("CPU: %s\n", bench::cpu_summary().c_str());
  const bench::Qwen4ExpShape shape;
  Ours ours;
  const std::string dir =
      bench::ensure_synthetic_qwen4exp(shape, opt.dir.empty() ? "" : opt.dir + "/qwen4exp");
  ours.load(dir, /*preload=*/false);
  const std::vector<std::string> files = quon::enumerate_source_shards(dir);

  // What a token needs: every resident weight once (the embedding a row, the n-gram tables and
  // the expert stacks not at all), k experts a layer and g rows a table layer.
  double resident = 0, stacks = 0, tables = 0, table_rows = 0;
  for (const auto& [name, a] : ours.w) {
    const double n = static_cast<double>(a.nbytes());
    if (has(name, ".switch_mlp.")) {
      stacks += n;
    } else if (has(name, ".ngram_embedding.shards.")) {
      tables += n;
      if (has(name, ".weight")) table_rows += a.shape(0);
    } else if (!starts(name, "language_model.model.embed_tokens.")) {
      resident += n;
    }
  }
  const double expert = stacks / (double(shape.layers) * shape.experts);
  const double table_row = tables / table_rows;
  const double expert_active = double(shape.layers) * shape.top_k * expert;
  const double ngram_active = double(shape.ple_layers.size()) * shape.tables() * table_row;
  const double active = resident + expert_active + ngram_active;
  std::printf(
      "ours: %s, %d layers (%d full attention), hidden %d x %d streams, %d experts of width %d "
      "(top %d) and a shared expert of %d, n-gram embeddings on %zu layers (%d tables of %.0f "
      "rows on average, width %d), vocab %d, 4-bit affine group 64\n",
      ours.cfg.arch.c_str(), shape.layers, shape.layers / shape.full_interval, shape.hidden,
      shape.hc, shape.experts, shape.expert_inter, shape.top_k, shape.shared_inter,
      shape.ple_layers.size(), shape.tables(),
      table_rows / (double(shape.ple_layers.size()) * shape.tables()), shape.ple_dim, shape.vocab);
  std::printf(
      "ours: %.3f GB of expert stacks and %.3f GB of n-gram tables on disk; a token reads %.4f GB "
      "resident, %.4f GB of experts (%.2f MB each) and %.6f GB of n-gram rows: %.4f GB active\n",
      stacks / 1e9, tables / 1e9, resident / 1e9, expert_active / 1e9, expert / 1e6,
      ngram_active / 1e9, active / 1e9);

  bench::HybridShape as_hybrid;
  as_hybrid.hidden = shape.hidden;
  as_hybrid.layers = shape.layers;
  as_hybrid.vocab = shape.vocab;
  as_hybrid.tied = false;
  double llama_planned = 0;
  const bench::LlamaShape lshape = bench::matching_llama(as_hybrid, active, &llama_planned);
  std::unique_ptr<bench::LlamaPeer> peer;
  double llama_bytes = llama_planned;
  if (!opt.ours_only) {
    const std::string base =
        opt.dir.empty() ? bench::temp_root() + "/qeta_qwen4exp_decode" : opt.dir;
    peer = bench::open_llama_peer(QETA_PEER_LIB_DIR, lshape, base, opt.gen + 80, llama_bytes);
  }
  std::printf(
      "llama (peer): %d layers, hidden %d, %d heads / %d kv of %d, MLP %d, vocab %d, Q4_0: %.4f "
      "GB of weights read per decoded token (%+.2f %% against ours' active bytes)\n",
      lshape.layers, lshape.hidden, lshape.heads, lshape.kv_heads, lshape.head_dim, lshape.inter,
      lshape.vocab, llama_bytes / 1e9, 100 * (llama_bytes / active - 1));
  if (std::abs(llama_bytes / active - 1) > 0.05) {
    throw std::runtime_error("the Llama's weight bytes are not within 5 % of ours");
  }

  tensor::set_qmm_int8_activations(false);
  tensor::detail::set_thread_count(opt.threads);
  const int vocab = ours.cfg.vocab_size;
  quon::arch_reset_flag() = true;
  if (!bench::finite_logits(ours.forward(random_tokens(16, vocab, 3)))) {
    throw std::runtime_error("the Qwen4Exp forward gives non-finite logits");
  }
  const std::vector<int32_t> prompt = random_tokens(16, vocab, 21);
  if (peer) bench::warm_peer(*peer, opt.threads, prompt);
  (void)decode(ours, prompt, 8, [] {});
  std::printf(
      "decode %d tokens of a fixed random stream after a %zu-token prompt; %d threads; %d rounds\n",
      opt.gen, prompt.size(), opt.threads, opt.rounds);

  std::vector<double> warm_bw, cold_bw, warm_rate, cold_rate, warm_read, cold_read, cold_storage,
      llama_rate;
  for (int round = 0; round < opt.rounds; ++round) {
    bench::pread_files(files);
    warm_bw.push_back(bench::files_read_gbs(files, false));
    cold_bw.push_back(bench::files_read_gbs(files, true));
    bench::pread_files(files);
    const Run w = decode(ours, prompt, opt.gen, [] {});
    const Run c = decode(ours, prompt, opt.gen, [&] { bench::drop_cache(files); });
    warm_rate.push_back(w.rate);
    warm_read.push_back(w.read_per_tok);
    cold_rate.push_back(c.rate);
    cold_read.push_back(c.read_per_tok);
    cold_storage.push_back(c.storage_per_tok);
    double l = 0;
    if (peer) {
      peer->resume();
      l = bench::peer_decode_rate(*peer, prompt, opt.gen);
      peer->pause();
      llama_rate.push_back(l);
    }
    std::printf(
        "round %d: read %.2f GB/s warm, %.2f cold; ours %.2f t/s warm (%.1f MB read a token), "
        "%.2f t/s cold (%.1f MB read, %.1f MB from storage a token)%s\n",
        round + 1, warm_bw.back(), cold_bw.back(), w.rate, w.read_per_tok / 1e6, c.rate,
        c.read_per_tok / 1e6, c.storage_per_tok / 1e6,
        peer ? (", llama.cpp " + std::to_string(l).substr(0, 6) + " t/s").c_str() : "");
  }

  const Spread wb = spread(warm_bw), cb = spread(cold_bw);
  std::printf(
      "\n-- read bandwidth of the shards: page cache %.2f GB/s [%.2f..%.2f], cold %.2f "
      "GB/s [%.2f..%.2f]\n",
      wb.mid, wb.lo, wb.hi, cb.mid, cb.lo, cb.hi);
  auto row = [](const char* label, const std::vector<double>& rate, const std::vector<double>& read,
                double bw) {
    const Spread r = spread(rate), b = spread(read);
    std::printf(
        "%-24s %7.2f t/s [%.2f..%.2f], %.1f MB read a token [%.1f..%.1f]: %.1f ms of reading "
        "at the measured bandwidth\n",
        label, r.mid, r.lo, r.hi, b.mid / 1e6, b.lo / 1e6, b.hi / 1e6, 1e3 * b.mid / (bw * 1e9));
  };
  row("ours, page cache", warm_rate, warm_read, wb.mid);
  row("ours, cold", cold_rate, cold_read, cb.mid);
  const Spread st = spread(cold_storage);
  std::printf("%-24s %.1f MB from storage a token [%.1f..%.1f]\n", "ours, cold", st.mid / 1e6,
              st.lo / 1e6, st.hi / 1e6);
  if (peer) {
    const Spread l = spread(llama_rate), w = spread(warm_rate);
    std::printf(
        "%-24s %7.2f t/s [%.2f..%.2f], every weight resident; ours (page cache) at %.2f "
        "of its rate\n",
        "llama.cpp", l.mid, l.lo, l.hi, w.mid / l.mid);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main(argc, argv, "quon_qwen4exp_decode", parse, run);
}
