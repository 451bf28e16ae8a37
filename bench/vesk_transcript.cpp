// The cost of one streamed answer delta in the full-screen session: the event applied to the
// state and the transcript built for the frame, behind a long and a short history. The two
// figures should stay close: a delta re-renders only the growing answer's last line.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"
#include "vesk/repl/rendering/transcript/transcript.h"

namespace {

using vesk::repl::AppState;
using vesk::repl::EngineEvent;

// `cells` earlier cells in the mix a session leaves: prompts, answers with markdown, tool results.
void fill(AppState& s, int cells) {
  for (int i = 0; s.history.size() < static_cast<std::size_t>(cells); ++i) {
    switch (i % 4) {
      case 0:
        s.history.add_prompt("question number " + std::to_string(i));
        break;
      case 1:
        s.history.add_model_delta(
            "## Answer\nSome **bold** text with `code`.\n- item one\n- item "
            "two\n```\nint x = 1;\n```\nDone.\n");
        s.history.finish_last_model_response();
        break;
      case 2:
        s.history.add_tool_result(
            "edit", "Edited f.cc (1 replacement)",
            "Edited f.cc (1 replacement)\n@@ -10,3 +10,3 @@\n a\n-b\n+c\n d\n", false);
        break;
      default:
        s.history.add_tool_result("read", "     1\tx", "     1\tx\n     2\ty\n", false);
    }
  }
}

const char* kPieces[] = {"Streaming ",   "words ", "with **bold** ", "and `code` ", "\n",
                         "- a bullet\n", "```\n",  "code line\n",    "```\n",       "\n"};

std::map<int, double> g_ns;

void BM_DeltaAndBuild(benchmark::State& st) {
  const int earlier = static_cast<int>(st.range(0));
  AppState s;
  fill(s, earlier);
  s.history.add_prompt("last question");
  vesk::repl::transcript::TranscriptCache cache;
  benchmark::DoNotOptimize(cache.build(s.history, false).size());
  std::size_t i = 0;
  for (auto _ : st) {
    vesk::repl::handle_engine_event(EngineEvent::TextDelta{kPieces[i++ % std::size(kPieces)]}, s);
    benchmark::DoNotOptimize(cache.build(s.history, false).size());
  }
  st.counters["answer_lines"] = static_cast<double>(
      s.history.cells().back().get_if<vesk::repl::ModelResponse>()->lines.size());
}

void BM_FullRebuild(benchmark::State& st) {
  AppState s;
  fill(s, static_cast<int>(st.range(0)));
  for (auto _ : st)
    benchmark::DoNotOptimize(vesk::repl::transcript::build_transcript(s.history.cells(), false));
}

BENCHMARK(BM_DeltaAndBuild)->Arg(100)->Arg(10000)->MinTime(1.0);
BENCHMARK(BM_FullRebuild)->Arg(100)->Arg(10000);

class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.benchmark_name().starts_with("BM_DeltaAndBuild/"))
        g_ns[std::stoi(r.benchmark_name().substr(17))] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keeper reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (g_ns.count(100) && g_ns.count(10000))
    std::printf(
        "per delta incl. transcript build: %.0f ns behind 100 cells, %.0f ns behind 10000 "
        "cells (ratio %.2f)\n",
        g_ns[100], g_ns[10000], g_ns[10000] / g_ns[100]);
  return 0;
}
