// Checkpoint quantisation: a generated bf16 Qwen 3 checkpoint of about 2 GB quantised at 4 bits
// (group 64) by the checkpoint tool, next to the generator's numpy quantiser over the same
// weights and the page cache's read bandwidth over the same files, alternating in one run.
// usage: quon_quantize_checkpoint WORK_DIR [HIDDEN LAYERS]   (WORK_DIR keeps the source)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/page_cache.h"
#include "win-tarvo-server/quant/quantize_checkpoint.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"

namespace fs = std::filesystem;

// Exits with 2 on a missing argument and with 1 when either Python command fails; in that case
// WORK_DIR/out may stay behind until the next run's first cycle removes it.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR [HIDDEN LAYERS]\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const std::string hidden = argc > 2 ? argv[2] : "2048";
  const std::string layers = argc > 3 ? argv[3] : "16";
  const fs::path src = work / "src", out = work / "out";
  const fs::path root = fs::path(QETA_SOURCE_DIR);
  // The presence of config.json alone decides whether the source is generated, so HIDDEN and
  // LAYERS have no effect on a WORK_DIR that already holds one; remove src to get another shape.
  if (!fs::exists(src / "config.json")) {
    const std::string cmd = "/usr/bin/python3 '" +
                            (root / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py").string() +
                            "' qwen3_bf16 '" + src.string() + "' --layers " + layers +
                            " --hidden " + hidden + " --shard-mib 512";
    if (std::system(cmd.c_str()) != 0) return 1;
  }
  const std::vector<std::string> files = quon::enumerate_source_shards(src.string());
  // Whole file sizes, shard headers included. All three rates divide this same total by their own
  // seconds, which keeps them comparable: 2 GB in 0.5 s counts as 4 GB/s.
  uint64_t bytes = 0;
  for (const std::string& f : files) bytes += fs::file_size(f);
  std::printf("source: %zu shards, %.3f GB of bf16\n", files.size(), bytes / 1e9);
  bench::pread_files(files);  // warm: every pass reads from the page cache

  std::vector<double> ours, numpy, reads;
  const std::string numpy_cmd =
      "/usr/bin/python3 '" + (root / "win-tarvo-server/quant/testdata/quant_reference.py").string() +
      "' bench '" + src.string() + "' 4 64";
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto t0 = bench::Clock::now();
    bench::pread_files(files);
    reads.push_back(bytes / 1e9 / bench::seconds_since(t0));

    // Removed before the clock restarts, so deleting the previous cycle's output is not charged to
    // the quantiser.
    fs::remove_all(out);
    t0 = bench::Clock::now();
    const quon::QuantizeCheckpointResult r =
        quon::quantize_checkpoint({src.string(), out.string(), 4, 64, "affine", 0, ""});
    const double s = bench::seconds_since(t0);
    ours.push_back(bytes / 1e9 / s);
    std::printf("  cycle %d  ours %.2f s (%s)\n", cycle, s, r.message.c_str());

    // The script times itself and its output must begin with the seconds as a number; a clock
    // around popen would also count the interpreter's start-up.
    FILE* p = popen(numpy_cmd.c_str(), "r");
    double np_s = 0;
    if (p == nullptr || std::fscanf(p, "%lf", &np_s) != 1) return 1;
    pclose(p);
    numpy.push_back(bytes / 1e9 / np_s);
    std::printf("  cycle %d  numpy %.2f s\n", cycle, np_s);
  }
  // The ratios printed below divide one median by another and are not taken per cycle: medians of
  // 6.0 and 1.5 GB/s print as 4.0x.
  const bench::Spread o = bench::spread(ours), n = bench::spread(numpy), rd = bench::spread(reads);
  std::printf("quantise at 4 bits, group 64 (GB of bf16 source per second, median [range]):\n");
  std::printf("  checkpoint tool     %6.2f [%.2f-%.2f]\n", o.mid, o.lo, o.hi);
  std::printf("  numpy quantiser     %6.2f [%.2f-%.2f]   ours / numpy %.1fx\n", n.mid, n.lo, n.hi,
              o.mid / n.mid);
  std::printf("  page-cache read     %6.2f [%.2f-%.2f]   ours / read %.2f\n", rd.mid, rd.lo, rd.hi,
              o.mid / rd.mid);
  // Only the output goes; src stays, so the next run skips the generation.
  fs::remove_all(out);
  return 0;
}
