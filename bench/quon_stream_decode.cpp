// Streamed decode, the path of a model larger than memory: every decode step loads every weight
// group of a generated 4-bit Llama checkpoint of a few GB through the indexed-checkpoint
// persister, from the page cache and cold (pages dropped with posix_fadvise before each step).
// Printed next to its bound (the bytes a step reads over the read bandwidth of the same files,
// one reader or several, measured in the same run, warm and cold) and next to the resident
// decode of the same model.
// usage: quon_stream_decode [model_dir]   (without one, the generator writes it under $TMPDIR)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/page_cache.h"
#include "bench/synthetic_weights.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/stream_forward.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string default_dir() {
  return (fs::path(bench::temp_root()) / "quon_stream_decode_llama_q4").string();
}

// 64 layers of hidden size 2048 at 4 bits, the embedding and head included: about 2 GB.
bool ensure_checkpoint(const std::string& dir) {
  if (fs::exists(fs::path(dir) / "config.json")) return true;
  const std::string cmd = "/usr/bin/python3 '" QETA_SOURCE_DIR
                          "/win-tarvo-server/arch/testdata/make_dense_checkpoint.py' llama_q4 '" +
                          dir + "' --layers 64 --hidden 2048 --vocab 128256 >/dev/null";
  std::fprintf(stderr, "writing %s ...\n", dir.c_str());
  return std::system(cmd.c_str()) == 0;
}

mx::array token(int32_t id) { return mx::array(&id, {1}, mx::int32); }

// Tokens per second of `steps` single-token forwards after a prompt of four.
template <typename Forward, typename BeforeStep>
double decode_rate(const Forward& forward, const BeforeStep& before_step, int steps) {
  quon::arch_reset_flag() = true;
  const std::vector<int32_t> prompt = {11, 7, 5, 3};
  mx::array(forward(mx::array(prompt.data(), {4}, mx::int32))).eval();
  double total = 0;
  for (int i = 0; i < steps; ++i) {
    before_step();
    const Clock::time_point t0 = Clock::now();
    mx::array(forward(token(100 + i))).eval();
    total += seconds_since(t0);
  }
  return steps / total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : default_dir();
  if (!ensure_checkpoint(dir)) return 1;
  const quon::ModelConfig cfg = quon::load_config(dir);
  const quon::LayerLayout layout =
      quon::resolve_arch_compat(cfg.arch, cfg.tie_word_embeddings, "/nonexistent-arch-packs");
  quon::IndexedCheckpointPersister persister(dir, layout);
  const std::vector<std::string> files = quon::enumerate_source_shards(dir);
  // A streamed step reads every group whole, the embedding table included.
  uint64_t step_bytes = 0;
  for (const auto& [group, bytes] : persister.group_bytes()) step_bytes += bytes;

  // The read bandwidth of the same files: the better of one reader and of several in flight.
  bench::pread_files(files);
  const double warm_bw = bench::files_read_gbs(files, false);
  const double cold_bw = bench::files_read_gbs(files, true);

  quon::StreamConfig stream;
  auto streamed = [&](const mx::array& tokens) {
    return quon::stream_forward(tokens, persister, layout, cfg, stream);
  };
  bench::pread_files(files);
  const double warm = decode_rate(
      streamed, [] {}, 3);
  const double cold = decode_rate(
      streamed, [&] { bench::drop_cache(files); }, 2);
  stream.prefetch = true;
  const double warm_prefetch = decode_rate(
      streamed, [] {}, 3);
  const double cold_prefetch = decode_rate(
      streamed, [&] { bench::drop_cache(files); }, 2);

  quon::WeightMap w = quon::load_weights(dir);
  quon::preload_weights(w);
  // A resident step reads every weight once, except the embedding, of which it reads a row.
  double resident_bytes = 0;
  for (const auto& [name, a] : w) {
    if (name.rfind("model.embed_tokens.", 0) != 0)
      resident_bytes += static_cast<double>(a.nbytes());
  }
  const double resident = decode_rate(
      [&](const mx::array& tokens) { return quon::llama::forward(tokens, w, cfg); }, [] {}, 8);

  const double gb = static_cast<double>(step_bytes) / 1e9;
  std::printf("model: %s (%d layers, hidden %d, 4-bit)\n", dir.c_str(), cfg.num_hidden_layers,
              cfg.hidden_size);
  std::printf("bytes read per streamed step:  %8.3f GB\n", gb);
  std::printf("read bandwidth, page cache:    %8.2f GB/s  -> bound %6.3f tokens/s\n", warm_bw,
              warm_bw / gb);
  std::printf("read bandwidth, cold:          %8.2f GB/s  -> bound %6.3f tokens/s\n", cold_bw,
              cold_bw / gb);
  std::printf("streamed decode, page cache:   %8.3f tokens/s (%.0f%% of bound)\n", warm,
              100 * warm * gb / warm_bw);
  std::printf("  with prefetch:               %8.3f tokens/s (%.0f%% of bound)\n", warm_prefetch,
              100 * warm_prefetch * gb / warm_bw);
  std::printf("streamed decode, cold:         %8.3f tokens/s (%.0f%% of bound)\n", cold,
              100 * cold * gb / cold_bw);
  std::printf("  with prefetch:               %8.3f tokens/s (%.0f%% of bound)\n", cold_prefetch,
              100 * cold_prefetch * gb / cold_bw);
  std::printf("resident decode:               %8.3f tokens/s (%.3f GB per token)\n", resident,
              resident_bytes / 1e9);
  return 0;
}
