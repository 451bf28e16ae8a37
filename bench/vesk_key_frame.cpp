// Key event to flushed frame inside the full-screen session: one typed character goes through
// the key map, the paste detector and a synchronized frame into a memory terminal, over a
// transcript of 10,000 lines and one of 100. The two should stay close: a keystroke redraws the
// composer, not the transcript.
#include <benchmark/benchmark.h>

#include <string>

#include "testkit/temp_home.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/run.h"
#include "vesk/tui/terminal.h"

namespace {

using namespace vesk;

void KeyToFrame(benchmark::State& st) {
  testkit::TempHome home;
  repl::AppState s;
  s.history.add_prompt("hello");
  std::string answer;
  for (int i = 1; i <= st.range(0); ++i) answer += "line " + std::to_string(i) + "\n";
  s.history.add_model_delta(answer);
  (void)s.history.finish_last_model_response();
  auto backend = std::make_unique<tui::MemoryBackend>(tui::Size{120, 40});
  tui::MemoryBackend* mem = backend.get();
  tui::Terminal term(std::move(backend));
  (void)repl::loop::run::render::render_if_dirty(term, s);
  (void)mem->take();
  const tui::KeyEvent key{tui::KeyCode::character(U'x'), tui::KeyModifiers::None,
                          tui::KeyEventKind::Press};
  std::size_t bytes = 0;
  for (auto _ : st) {
    (void)repl::loop::run::keymap::dispatch::route(key, s);
    repl::loop::run::paste_flush::flush_paste_burst_now(s);
    s.dirty = true;
    if (auto r = repl::loop::run::render::render_if_dirty(term, s); !r) st.SkipWithError("draw");
    bytes += mem->take().size();
    if (s.composer.content().size() > 60) {
      s.composer.clear();
    }
  }
  st.counters["bytes/frame"] = benchmark::Counter(double(bytes) / double(st.iterations()));
}
BENCHMARK(KeyToFrame)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
