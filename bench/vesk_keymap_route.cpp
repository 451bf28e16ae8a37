// Cost of one key press through the key map: a key that no binding takes (every predicate is
// asked, the preference-file combinations included), a character typed into the composer, and
// each key of a 10,000-character paste burst arriving 1 µs apart. A burst's keys come at most
// 8 ms apart, so a route must stay far below that.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "testkit/temp_home.h"
#include "vesk/repl/loop/run/keymap/clock.h"
#include "vesk/repl/loop/run/keymap/dispatch.h"
#include "vesk/repl/loop/run/keymap/handlers.h"
#include "vesk/repl/loop/run/keymap/spec.h"

namespace {

using namespace vesk::repl::loop::run::keymap;
using vesk::tui::KeyCode;
using vesk::tui::KeyEvent;
using vesk::tui::KeyModifiers;

struct Home {
  Home() {
    std::filesystem::create_directories(home.path() / ".vesk");
    testkit::write_file(home.path() / ".vesk" / "tui.toml",
                        "[tui]\nauto_scroll = true\n[tui.keybindings]\nhistory_search = "
                        "\"ctrl+r\"\n[tui.docks]\ntodo = \"alt+1\"\n");
  }
  testkit::TempHome home;
};

void BM_RouteUnboundKey(benchmark::State& st) {
  Home h;
  AppState s;
  const KeyEvent alt_x{KeyCode::character(U'x'), KeyModifiers::Alt};
  for (auto _ : st) benchmark::DoNotOptimize(dispatch::route(alt_x, s));
  st.counters["bindings"] = double(spec::bindings().size());
}
BENCHMARK(BM_RouteUnboundKey);

void BM_RouteTypedCharacter(benchmark::State& st) {
  Home h;
  clock::Instant now = std::chrono::steady_clock::now();
  clock::ScopedClock fake([&] { return now; });
  AppState s;
  const KeyEvent a{KeyCode::character(U'a'), KeyModifiers::None};
  std::size_t n = 0;
  for (auto _ : st) {
    now += std::chrono::milliseconds(50);  // typing speed: inserted at once
    dispatch::route(a, s);
    if (++n % 1000 == 0) s.composer.clear();
  }
}
BENCHMARK(BM_RouteTypedCharacter);

// One iteration is the whole burst (the flush into the composer is not timed); the counter
// gives the time per key.
void BM_RouteBurst10k(benchmark::State& st) {
  Home h;
  clock::Instant now = std::chrono::steady_clock::now();
  clock::ScopedClock fake([&] { return now; });
  constexpr int kKeys = 10000;
  for (auto _ : st) {
    st.PauseTiming();
    AppState s;
    st.ResumeTiming();
    for (int i = 0; i < kKeys; ++i) {
      now += std::chrono::microseconds(1);
      dispatch::route(KeyEvent{KeyCode::character(U'a' + i % 26), KeyModifiers::None}, s);
    }
    st.PauseTiming();
    now += std::chrono::milliseconds(9);
    vesk::repl::loop::run::paste_flush::flush_paste_if_due(s, now);
    benchmark::DoNotOptimize(s.composer.textarea.lines().front().size());
    st.ResumeTiming();
  }
  st.counters["per_key"] =
      benchmark::Counter(double(kKeys) * double(st.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RouteBurst10k)->Unit(benchmark::kMillisecond)->Iterations(20);

// The quiet gap after the burst: the 10,000 collected characters go into the composer at once.
void BM_FlushBurst10k(benchmark::State& st) {
  Home h;
  clock::Instant now = std::chrono::steady_clock::now();
  clock::ScopedClock fake([&] { return now; });
  for (auto _ : st) {
    st.PauseTiming();
    AppState s;
    for (int i = 0; i < 10000; ++i) {
      now += std::chrono::microseconds(1);
      dispatch::route(KeyEvent{KeyCode::character(U'a' + i % 26), KeyModifiers::None}, s);
    }
    now += std::chrono::milliseconds(9);
    st.ResumeTiming();
    vesk::repl::loop::run::paste_flush::flush_paste_if_due(s, now);
    benchmark::DoNotOptimize(s.composer.textarea.lines().front().size());
  }
}
BENCHMARK(BM_FlushBurst10k)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
