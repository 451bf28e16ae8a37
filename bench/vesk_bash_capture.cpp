// What capturing a large output through the `bash` tool costs: 100 MB written by the command,
// read by the tool (which keeps only its cap), against the same command written into a plain
// pipe (`| cat > /dev/null`). Prints the wall time and the peak resident memory of each: for
// the tool, this process's peak above its state before the call; for the pipe, the largest
// process of the pipeline.
//
// usage: vesk_bash_capture [megabytes] [runs]   (100 and 5 by default)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vesk/tool/shell/bash_tool.h"
#include "vesk/util/rt/process.h"

namespace {

// VmHWM of this process in kB; writing 5 to clear_refs starts a new peak from the current size.
long peak_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}
long current_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string produce = "yes | head -c " + std::to_string(mb * 1000 * 1000);
  const auto cwd = std::filesystem::current_path();

  std::vector<double> tool_ms, pipe_ms;
  long tool_peak = 0, pipe_peak = 0;
  std::size_t kept = 0;
  for (int i = 0; i < runs; ++i) {
    reset_peak();
    const long before = current_kb();
    auto t0 = std::chrono::steady_clock::now();
    auto out = vesk::tool::bash::exec::run_command(cwd, produce, std::chrono::seconds(120));
    tool_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    tool_peak = std::max(tool_peak, peak_kb() - before);
    kept = out.content.size();

    vesk::rt::Command pipe;
    pipe.argv = {"bash", "-c", produce + " | cat > /dev/null"};
    pipe.out = vesk::rt::Stdio::Null;
    t0 = std::chrono::steady_clock::now();
    (void)vesk::rt::run(pipe);
    pipe_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    pipe_peak = std::max(pipe_peak, ru.ru_maxrss);
  }
  std::printf("%ld MB of output, median of %d runs\n", mb, runs);
  std::printf("%-28s %10s %22s\n", "", "time (ms)", "peak memory (kB)");
  std::printf("%-28s %10.1f %22ld  (above the process before the call; %zu bytes kept)\n",
              "bash tool capture", median(tool_ms), tool_peak, kept);
  std::printf("%-28s %10.1f %22ld  (largest process of the pipeline)\n", "| cat > /dev/null",
              median(pipe_ms), pipe_peak);
  return 0;
}
