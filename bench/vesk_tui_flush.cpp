// Cost of flushing a 200x60 frame: after one changed cell, and after every cell changed.
// Prints time per flush and the bytes written, so a one-cell change can be seen to cost a few
// bytes rather than a repaint.
#include <benchmark/benchmark.h>

#include "vesk/tui/terminal.h"

namespace {

using namespace vesk::tui;

constexpr std::uint16_t kW = 200, kH = 60;

void fill(Buffer& b, int phase) {
  for (std::uint16_t y = 0; y < kH; ++y)
    for (std::uint16_t x = 0; x < kW; ++x) {
      char c = char('a' + (x + y + phase) % 26);
      Style s = fg(Color::indexed(std::uint8_t(16 + (x + phase) % 200)));
      if ((x + phase) % 7 == 0) s.add_modifier(Modifier::Bold);
      b.set_symbol(x, y, std::string_view(&c, 1), 1, s);
    }
}

void BM_FlushOneChangedCell(benchmark::State& state) {
  auto backend = std::make_unique<MemoryBackend>(Size{kW, kH});
  MemoryBackend* mem = backend.get();
  Terminal term(std::move(backend));
  // Two frames that differ in one cell, flushed in turn.
  Buffer frames[2] = {Buffer(Rect{0, 0, kW, kH}), Buffer(Rect{0, 0, kW, kH})};
  fill(frames[0], 0);
  fill(frames[1], 0);
  frames[1].set_symbol(kW / 2, kH / 2, "#", 1, {});
  (void)term.draw([&](Frame& f) { f.buffer() = frames[0]; });
  mem->take();
  std::size_t bytes = 0;
  int i = 1;
  for (auto _ : state) {
    (void)term.draw([&](Frame& f) { f.buffer() = frames[i++ % 2]; });
    bytes = mem->take().size();
  }
  state.counters["bytes"] = double(bytes);
}

void BM_FlushFullChange(benchmark::State& state) {
  auto backend = std::make_unique<MemoryBackend>(Size{kW, kH});
  MemoryBackend* mem = backend.get();
  Terminal term(std::move(backend));
  Buffer frames[2] = {Buffer(Rect{0, 0, kW, kH}), Buffer(Rect{0, 0, kW, kH})};
  fill(frames[0], 0);
  fill(frames[1], 1);
  std::size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    (void)term.draw([&](Frame& f) { f.buffer() = frames[i++ % 2]; });
    bytes = mem->take().size();
  }
  state.counters["bytes"] = double(bytes);
}

BENCHMARK(BM_FlushOneChangedCell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushFullChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
