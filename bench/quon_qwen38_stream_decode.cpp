// Qwen 3.8's streamed decode, the path of a model larger than memory, beside its resident decode
// and its bound. The synthetic 4-bit Qwen 3.8 checkpoint of the Qwen 3.8 decode benchmark is
// streamed group by group through the indexed-checkpoint persister, with the layout an
// architecture pack gives, from the page cache and cold (the files' pages dropped before every
// step), with and without prefetching. A streamed step reads every layer group, the final norm
// and (untied) the head from the files; the embedding group stays with the sequence after its
// first pass. The bound is those bytes over the read bandwidth of the same files, one reader or
// several, measured in each round, warm and cold. The resident decode runs the registered
// forward over the loaded weight map.
//
// usage: quon_qwen38_stream_decode [--threads 8] [--rounds 3] [--steps 4] [--dir ROOT]
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/page_cache.h"
#include "bench/synthetic_qwen35.h"
#include "tensor/quantized.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen38/stream_forward.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;
using bench::Spread;
using bench::spread;

namespace {

struct Options {
  int threads = 8;
  int rounds = 3;
  int steps = 4;
  std::string dir;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: quon_qwen38_stream_decode [--threads 8] [--rounds N] [--steps N] "
               "[--dir ROOT]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  if (!bench::parse_flags(argc, argv,
                          {{"--threads", &o.threads},
                           {"--rounds", &o.rounds},
                           {"--steps", &o.steps},
                           {"--dir", &o.dir}})) {
    usage();
  }
  if (o.threads < 1 || o.rounds < 1 || o.steps < 1) usage();
  o.threads = bench::clamp_threads(o.threads);
  return o;
}

// The pack that names the checkpoint's weight groups, as a server would be given it.
std::string write_pack() {
  const fs::path dir =
      fs::temp_directory_path() / ("qeta_qwen38_stream_packs_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::FILE* f = std::fopen((dir / "qwen38.toml").c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write the architecture pack");
  std::fputs(
      "architectures = \"Qwen3_8ForConditionalGeneration\"\n"
      "layer_prefix = \"language_model.model.layers.\"\n"
      "embed = \"language_model.model.embed_tokens\"\n"
      "final_norm = \"language_model.model.norm\"\n"
      "lm_head = \"language_model.lm_head\"\n",
      f);
  std::fclose(f);
  return dir.string();
}

mx::array tokens(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

// Tokens per second of `steps` single-token forwards after a four-token prompt of a new
// sequence; `before_step` runs outside the timing.
template <typename Forward, typename BeforeStep>
double decode_rate(const Forward& forward, const BeforeStep& before_step, int steps) {
  quon::arch_reset_flag() = true;
  mx::array(forward(tokens({11, 7, 5, 3}))).eval();
  double total = 0;
  for (int i = 0; i < steps; ++i) {
    before_step();
    const Clock::time_point t0 = Clock::now();
    mx::array(forward(tokens({100 + i}))).eval();
    total += seconds_since(t0);
  }
  return steps / total;
}

int run(const Options& opt) {
  std::printf("CPU: %s\n", bench::cpu_summary().c_str());
  const bench::HybridShape shape = bench::qwen38_hybrid_shape();
  const std::string dir =
      bench::ensure_synthetic_qwen35(shape, opt.dir.empty() ? "" : opt.dir + "/hybrid_qwen38");
  const quon::ModelConfig cfg = quon::load_config(dir);
  const std::string packs = write_pack();
  const quon::LayerLayout layout =
      quon::resolve_arch_compat(cfg.arch, cfg.tie_word_embeddings, packs);
  fs::remove_all(packs);
  if (!layout.streamable) throw std::runtime_error("not streamable: " + layout.reason);
  quon::IndexedCheckpointPersister persister(dir, layout);
  const std::vector<std::string> files = quon::enumerate_source_shards(dir);
  uint64_t step_bytes = 0, embed_bytes = 0;
  for (const auto& [group, bytes] : persister.group_bytes()) {
    if (group == "embed") {
      embed_bytes = bytes;
    } else {
      step_bytes += bytes;
    }
  }
  const double gb = static_cast<double>(step_bytes) / 1e9;
  std::printf(
      "model: %s, %d layers (%d linear attention, %d full attention), hidden %d, MLP %d, vocab "
      "%d%s, 4-bit affine group 64\n",
      cfg.arch.c_str(), shape.layers, shape.linear_layers(), shape.full_layers(), shape.hidden,
      shape.inter, shape.vocab, layout.tied ? ", tied head" : "");
  std::printf(
      "streamed step: %.4f GB read from the files (layers, norm%s); the embedding group, %.4f "
      "GB, once per sequence\n",
      gb, layout.tied ? "" : ", head", static_cast<double>(embed_bytes) / 1e9);

  tensor::set_qmm_int8_activations(false);
  tensor::detail::set_thread_count(opt.threads);

  quon::StreamConfig stream;
  auto streamed = [&](const mx::array& t) {
    return quon::qwen38::stream_forward(t, persister, layout, cfg, stream);
  };
  auto top = [](const mx::array& logits) {
    return mx::argmax(mx::reshape(logits, {-1})).item<int32_t>();
  };
  quon::arch_reset_flag() = true;
  const mx::array first = streamed(tokens({11, 7, 5, 3}));
  if (!bench::finite_logits(first)) throw std::runtime_error("non-finite streamed logits");
  const int32_t streamed_top = top(first);

  auto none = [] {};
  auto drop = [&] { bench::drop_cache(files); };

  std::printf("decode %d steps after a 4-token prompt; %d threads; %d rounds\n", opt.steps,
              opt.threads, opt.rounds);
  std::vector<double> warm_bw, cold_bw, warm, warm_pf, cold, cold_pf;
  for (int round = 0; round < opt.rounds; ++round) {
    bench::pread_files(files);
    warm_bw.push_back(bench::files_read_gbs(files, false));
    cold_bw.push_back(bench::files_read_gbs(files, true));
    bench::pread_files(files);
    stream.prefetch = false;
    warm.push_back(decode_rate(streamed, none, opt.steps));
    stream.prefetch = true;
    warm_pf.push_back(decode_rate(streamed, none, opt.steps));
    stream.prefetch = false;
    cold.push_back(decode_rate(streamed, drop, opt.steps));
    stream.prefetch = true;
    cold_pf.push_back(decode_rate(streamed, drop, opt.steps));
    std::printf(
        "round %d: read %.2f GB/s warm, %.2f cold; streamed %.3f / %.3f t/s warm, %.3f / %.3f "
        "cold (without / with prefetch)\n",
        round + 1, warm_bw.back(), cold_bw.back(), warm.back(), warm_pf.back(), cold.back(),
        cold_pf.back());
  }

  // Where a warm step's time goes, group by group (prefetching on).
  bench::pread_files(files);
  stream.prefetch = true;
  quon::arch_reset_flag() = true;
  streamed(tokens({11, 7, 5, 3})).eval();
  quon::wsm::set_enabled(true);
  streamed(tokens({42})).eval();
  std::printf("\none warm streamed step, group by group:\n");
  quon::wsm::report(stdout);
  quon::wsm::set_enabled(false);

  // The weight map is loaded only now: its pages would stay mapped and could not be dropped.
  quon::WeightMap w = quon::load_weights(dir);
  quon::preload_weights(w);
  quon::arch_check_weights(cfg.arch, w, cfg);
  const quon::ArchForwardFn& resident_fn = quon::ArchRegistry::instance().get(cfg.arch);
  double resident_bytes = 0;
  for (const auto& [name, a] : w) {
    if (!layout.tied && name.rfind("language_model.model.embed_tokens.", 0) == 0) continue;
    resident_bytes += static_cast<double>(a.nbytes());
  }
  auto resident = [&](const mx::array& t) { return resident_fn(t, w, cfg); };
  quon::arch_reset_flag() = true;
  if (top(resident(tokens({11, 7, 5, 3}))) != streamed_top) {
    throw std::runtime_error("the streamed forward does not agree with the resident one");
  }
  std::vector<double> res;
  for (int round = 0; round < opt.rounds; ++round) {
    res.push_back(decode_rate(resident, none, 4 * opt.steps));
  }

  const Spread wb = spread(warm_bw), cb = spread(cold_bw);
  std::printf(
      "\n-- read bandwidth of the checkpoint's files: page cache %.2f GB/s [%.2f..%.2f], "
      "cold %.2f GB/s [%.2f..%.2f]\n",
      wb.mid, wb.lo, wb.hi, cb.mid, cb.lo, cb.hi);
  std::printf("bound (%.4f GB a step / read bandwidth): page cache %.3f t/s, cold %.3f t/s\n", gb,
              wb.mid / gb, cb.mid / gb);
  auto row = [&](const char* label, const std::vector<double>& rate, double bw) {
    const Spread r = spread(rate);
    std::printf("%-34s %8.3f t/s [%.3f..%.3f], %3.0f %% of its bound\n", label, r.mid, r.lo, r.hi,
                100 * r.mid * gb / bw);
  };
  row("streamed, page cache", warm, wb.mid);
  row("streamed, page cache, prefetch", warm_pf, wb.mid);
  row("streamed, cold", cold, cb.mid);
  row("streamed, cold, prefetch", cold_pf, cb.mid);
  const Spread r = spread(res);
  std::printf("%-34s %8.3f t/s [%.3f..%.3f], %.4f GB of weights read a token from memory\n",
              "resident", r.mid, r.lo, r.hi, resident_bytes / 1e9);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return bench::run_main(argc, argv, "quon_qwen38_stream_decode", parse, run);
}
