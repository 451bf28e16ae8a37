// What applying a large patch costs: a 1,000-hunk patch (made by diff -u) on a 200,000-line
// file, through the apply_patch tool and through GNU patch on the same input. Prints the median
// wall time of each: the tool's whole call (parse, plan, backup, staged write, the report's
// diff), the tool's parse and plan alone, and `patch -p1`.
//
// usage: vesk_apply_patch [lines] [hunks] [runs]   (200000, 1000 and 5 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/tool/apply_patch/apply_patch.h"
#include "vesk/tool/apply_patch/parse.h"
#include "vesk/util/rt/process.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}
// Takes a copy, so sorting leaves the caller's list in run order. Index size/2 is the middle for
// an odd count (5 runs: the third value) and the upper of the two middle values for an even one (4
// runs: also the third).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 200000;
  const long hunks = argc > 2 ? std::atol(argv[2]) : 1000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
  testkit::TempHome home;
  testkit::TempDir dir("apply-patch-bench");
  const fs::path root = fs::canonical(dir.path());

  std::string before, after;
  const long step = lines / hunks;
  for (long i = 0; i < lines; ++i) {
    std::string line = "line " + std::to_string(i) + ": the quick brown fox jumps over the dog\n";
    before += line;
    after += i % step == step / 2 ? "changed " + line : line;
  }
  testkit::write_file(root / "old/big.txt", before);
  testkit::write_file(root / "new/big.txt", after);
  vesk::rt::Command diff;
  // The labels replace the real names and timestamps in the patch header. Both tools then see
  // a/big.txt and b/big.txt, and dropping the first path component leaves big.txt, the name used
  // under tool/ and gnu/.
  diff.argv = {"diff",    "-u",        "--label",     "a/big.txt",
               "--label", "b/big.txt", "old/big.txt", "new/big.txt"};
  diff.cwd = root;
  diff.output_cap = std::size_t{1} << 30;
  auto made = vesk::rt::run(diff);
  // diff exits with 1 when the files differ, so the exit status is no sign of failure here; empty
  // output is.
  if (!made || made->out.empty()) {
    std::fprintf(stderr, "diff -u failed\n");
    return 1;
  }
  const std::string patch = made->out;
  testkit::write_file(root / "change.diff", patch);
  fs::create_directories(root / "tool");
  fs::create_directories(root / "gnu");

  std::vector<double> tool_ms, plan_ms, gnu_ms;
  for (int r = 0; r < runs; ++r) {
    // Each run starts from the unpatched text, because the apply call below rewrites this file in
    // place.
    testkit::write_file(root / "tool/big.txt", before);
    auto t = Clock::now();
    auto sections = vesk::tool::apply_patch::parse_unified_patch(patch);
    auto planned = vesk::tool::apply_patch::plan_file_patch(sections->front(), root / "tool");
    plan_ms.push_back(ms_since(t));
    if (!planned) {
      std::fprintf(stderr, "plan failed: %s\n", planned.error().c_str());
      return 1;
    }

    // The clock restarts and the call gets the raw patch text, so its time covers parsing and
    // planning again and the two figures overlap.
    t = Clock::now();
    auto out = vesk::tool::apply_patch::apply_unified_patch(patch, root / "tool");
    tool_ms.push_back(ms_since(t));
    // The whole file is compared with the expected text, after the time has been taken, so the
    // check is not part of the figure.
    if (out.is_error || testkit::read_file(root / "tool/big.txt") != after) {
      std::fprintf(stderr, "the tool's result is wrong: %s\n", out.content.substr(0, 200).c_str());
      return 1;
    }

    testkit::write_file(root / "gnu/big.txt", before);
    vesk::rt::Command gnu;
    gnu.argv = {
        "patch", "-s", "-p1", "--no-backup-if-mismatch", "-i", (root / "change.diff").string()};
    gnu.cwd = root / "gnu";
    t = Clock::now();
    auto ran = vesk::rt::run(gnu);
    gnu_ms.push_back(ms_since(t));
    if (!ran || !ran->status.success() || testkit::read_file(root / "gnu/big.txt") != after) {
      std::fprintf(stderr, "GNU patch failed\n");
      return 1;
    }
  }
  std::printf("%ld-line file, %ld hunks (%zu-byte patch), median of %d runs\n", lines, hunks,
              patch.size(), runs);
  std::printf("apply_patch call (parse, plan, backup, write, report diff): %8.1f ms\n",
              median(tool_ms));
  std::printf("apply_patch parse and plan only:                             %8.1f ms\n",
              median(plan_ms));
  std::printf("GNU patch -p1 (process included):                            %8.1f ms\n",
              median(gnu_ms));
  return 0;
}
