// Staging a model directory of a few GB onto the staging cache (copy, then the manifest check),
// next to `cp -r` of the same tree and `sha256sum` of its files, in the same run. Rounds
// alternate which side goes first; each figure is the median with its range. The tree is
// generated under the temporary directory and removed afterwards.
//
//   raziduvo_stage [--gb N] [--rounds R] [--dir D]     (defaults: 2 GB, 3 rounds, $TMPDIR or /tmp)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vesk/raziduvo/copy_tree.h"
#include "vesk/raziduvo/ssd_stage.h"
#include "vesk/util/rt/process.h"

namespace {

namespace fs = std::filesystem;
namespace stage = vesk::raziduvo::ssd_stage;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Holds seconds, not speeds, for one measured operation: the median with the fastest and slowest
// round. The conversion to MB/s happens only when a line is printed.
struct Spread {
  double mid = 0, lo = 0, hi = 0;
};

// Takes the samples by value, so sorting leaves the caller's vector in round order. An even count
// averages the two middle samples: {1, 2, 4, 9} gives a median of 3 with a range of 1 to 9. The
// empty case returns zeros before front() and back() could be called on nothing.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  if (n == 0) return {};
  return {n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.front(), v.back()};
}

// Incompressible bytes, so no layer below can shortcut the copy.
void write_random(const fs::path& p, std::uint64_t bytes, std::uint64_t seed) {
  std::vector<std::uint64_t> buf(1 << 20);  // 8 MiB
  // The shifts and xors below would keep a zero state at zero forever, so the seed is scrambled
  // into a nonzero start. The multiplier is odd, so different seeds give different starts and no
  // two generated files share their contents.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::ofstream out(p, std::ios::binary);
  while (bytes > 0) {
    // The state carries over from one buffer to the next, so a large file doesn't repeat the same
    // 8 MiB block.
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    // The last write may use only part of the buffer: the 1 MiB tokenizer fills 8 MiB but writes
    // one. Capping at what is left also keeps the unsigned subtraction below from wrapping, so the
    // loop ends at exactly zero.
    const std::uint64_t n = std::min<std::uint64_t>(bytes, buf.size() * sizeof(buf[0]));
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

// A model directory: config, tokenizer and four weight shards, `total` bytes in all.
std::uint64_t make_model(const fs::path& dir, std::uint64_t total) {
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "{\"model_type\":\"llama\",\"hidden_size\":4096}";
  write_random(dir / "tokenizer.json", 1 << 20, 7);
  const int shards = 4;
  // The shards share what the tokenizer leaves: for 2 GiB that is (2147483648 - 1048576) / 4 =
  // 536608768 bytes each. The division drops any remainder and config.json is not counted here.
  const std::uint64_t each = (total - (1 << 20)) / shards;
  for (int i = 1; i <= shards; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", i, shards);
    write_random(dir / name, each, 100 + i);
  }
  // Adds up the sizes found on disk rather than trusting `total`, so the speeds are based on the
  // real byte count. Each output stream has been closed by now, so its buffered bytes are in the
  // file.
  std::uint64_t sum = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) sum += e.file_size();
  }
  return sum;
}

// Discards the child's output so that digests and messages don't mix with the report. A run that
// gives no result and an unsuccessful exit both come back as false.
bool run_quiet(const std::vector<std::string>& argv) {
  vesk::rt::Command cmd;
  cmd.argv = argv;
  cmd.out = vesk::rt::Stdio::Null;
  cmd.err = vesk::rt::Stdio::Null;
  auto r = vesk::rt::run(cmd);
  return r && r->status.success();
}

// Speed is the inverse of time, so the slowest round gives the lower bound. For 2048 MB with a
// median of 2 s and a range of 1 to 4 s, it prints 1024.0 MB/s (512.0..2048.0).
std::string line(const char* what, const Spread& s, double mb) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "  %-46s %9.1f MB/s  (%.1f..%.1f)  %7.3f s\n", what, mb / s.mid,
                mb / s.hi, mb / s.lo, s.mid);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  double gb = 2;
  int rounds = 3;
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  fs::path base = tmp && *tmp ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--gb")
      gb = std::atof(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--dir")
      base = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: raziduvo_stage [--gb N] [--rounds R] [--dir D]\n");
      return 2;
    }
  }
  // The process id keeps concurrent runs apart. Source, cache and copies all live below this one
  // directory, so a single removal at the end clears them.
  const fs::path work = base / ("raziduvo-stage-bench-" + std::to_string(::getpid()));
  const fs::path src = work / "models" / "bench-model";
  const fs::path cache = work / "cache";
  const fs::path cp_dst = work / "cp-copy";
  ::setenv("VESK_SSD_CACHE_ROOT", cache.c_str(), 1);
  ::setenv("HOME", work.c_str(), 1);

  auto t0 = Clock::now();
  const std::uint64_t bytes = make_model(src, static_cast<std::uint64_t>(gb * (1ull << 30)));
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf(
      "model of %.0f MB in 6 files under %s (written in %.1f s); %d rounds, warm page "
      "cache\n",
      mb, work.c_str(), seconds_since(t0), rounds);

  std::vector<std::string> sha_argv = {"sha256sum"};
  for (const auto& e : fs::directory_iterator(src)) sha_argv.push_back(e.path().string());
  // Directory order is unspecified, so sorting fixes the order in which the files are read. It
  // starts after the first element because the program name must stay in front.
  std::sort(sha_argv.begin() + 1, sha_argv.end());

  std::vector<double> t_stage, t_reuse, t_copy, t_verify, t_cp, t_sha;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    // The order matters: the cache is emptied so that the first call has to stage, the second call
    // needs the entry the first one made, and verification reads that entry before the cache is
    // emptied again. Clearing directories stays outside the timed spans.
    const auto ours = [&] {
      fs::remove_all(cache);
      auto t = Clock::now();
      auto entry = stage::stage::stage::stage(src);
      t_stage.push_back(seconds_since(t));
      if (!entry) {
        std::fprintf(stderr, "stage: %s\n", entry.error().display().c_str());
        ok = false;
        return;
      }
      t = Clock::now();
      auto again = stage::stage::stage::stage(src);  // the entry is complete: reused
      t_reuse.push_back(seconds_since(t));
      // Built before the clock restarts, so the verification figure leaves out the cost of making
      // the manifest.
      auto manifest = stage::manifest::build::build(src);
      t = Clock::now();
      auto verified = stage::verify::verify(*entry, *manifest);
      t_verify.push_back(seconds_since(t));
      ok = again && *again == *entry && verified;
      fs::remove_all(cache);
      const fs::path plain = work / "copy-tree";
      t = Clock::now();
      ok = ok && vesk::raziduvo::ops::relocate::copy_tree::copy_tree(src, plain);
      t_copy.push_back(seconds_since(t));
      fs::remove_all(plain);
    };
    const auto peers = [&] {
      // With an existing destination, `cp -r` would put the tree inside it as cp-copy/bench-model
      // instead of creating cp-copy itself.
      fs::remove_all(cp_dst);
      auto t = Clock::now();
      ok = ok && run_quiet({"cp", "-r", src.string(), cp_dst.string()});
      t_cp.push_back(seconds_since(t));
      fs::remove_all(cp_dst);
      t = Clock::now();
      ok = ok && run_quiet(sha_argv);
      t_sha.push_back(seconds_since(t));
    };
    // Even rounds start with our side and odd rounds with the peers, so cache state or pending
    // writes left by the first side don't burden the same side each time.
    if (r % 2 == 0) {
      ours();
      peers();
    } else {
      peers();
      ours();
    }
  }
  // Comes before the check of `ok`, so a failed round also leaves no generated files behind.
  fs::remove_all(work);
  if (!ok) {
    std::fprintf(stderr, "a round failed\n");
    return 1;
  }
  std::printf("%s", line("stage (manifest, copy, verify, publish)", spread(t_stage), mb).c_str());
  std::printf("%s", line("  its copy alone (copy_tree)", spread(t_copy), mb).c_str());
  std::printf("%s",
              line("  its verification alone (sampled digests)", spread(t_verify), mb).c_str());
  std::printf("%s", line("stage of a staged model (reuse)", spread(t_reuse), mb).c_str());
  std::printf("%s", line("cp -r of the same tree", spread(t_cp), mb).c_str());
  std::printf("%s", line("sha256sum of its files (full read)", spread(t_sha), mb).c_str());
  // These divide times, not speeds: a copy_tree median of 1.2 s against 1.0 s for cp prints 1.20,
  // meaning copy_tree was slower.
  std::printf(
      "time ratios (medians): copy_tree / cp -r = %.2f, stage / cp -r = %.2f, "
      "sha256sum / verification = %.0f\n",
      spread(t_copy).mid / spread(t_cp).mid, spread(t_stage).mid / spread(t_cp).mid,
      spread(t_sha).mid / spread(t_verify).mid);
  return 0;
}
