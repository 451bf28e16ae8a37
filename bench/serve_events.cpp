// Publishing serve events: the render-once text handed to every open stream, with readers that
// keep up and readers that have stopped reading (which must not slow the writer down).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vesk/serve/core.h"

namespace {

using nlohmann::json;
using vesk::serve::core::EventRing;

void init_once() {
  static const bool done = [] {
    vesk::serve::core::init({});
    return true;
  }();
  (void)done;
}

// Readers that never read: the ring is full, each emit drops the oldest event.
void BM_EmitWithStalledReaders(benchmark::State& state) {
  init_once();
  std::vector<EventRing::Subscription> subs;
  for (int i = 0; i < state.range(0); ++i)
    subs.push_back(vesk::serve::core::core().events.subscribe());
  const json payload = {{"text", "a piece of streamed answer text"}};
  for (auto _ : state) vesk::serve::core::emit("req-1", "delta", payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitWithStalledReaders)->Arg(0)->Arg(1)->Arg(64);

// Readers on their own threads, each taking every event it can.
void BM_EmitWithLiveReaders(benchmark::State& state) {
  init_once();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> ready{0};
  for (int i = 0; i < state.range(0); ++i) {
    readers.emplace_back([&] {
      auto sub = vesk::serve::core::core().events.subscribe();
      ++ready;
      while (!stop.load()) (void)sub.recv_for(std::chrono::milliseconds(10));
    });
  }
  while (ready.load() < state.range(0)) std::this_thread::yield();
  const json payload = {{"text", "a piece of streamed answer text"}};
  for (auto _ : state) vesk::serve::core::emit("req-1", "delta", payload);
  stop = true;
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitWithLiveReaders)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
