// The retrieval index's linear scan (one cosine per entry and a stable sort of every score)
// and the chunker's boundary back-off over a long document.
#include <benchmark/benchmark.h>

#include <random>

#include "vesk/rag/rag.h"

namespace {

void BM_Search(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  constexpr std::size_t kDim = 384;
  std::mt19937 rng(1);
  std::normal_distribution<float> dist;
  vesk::rag::VectorIndex idx;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v(kDim);
    for (auto& x : v) x = dist(rng);
    idx.insert({"doc" + std::to_string(i % 97), std::move(v), i, 0});
  }
  std::vector<float> q(kDim);
  for (auto& x : q) x = dist(rng);
  for (auto _ : state) benchmark::DoNotOptimize(idx.search(q, 10));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Search)->Arg(1000)->Arg(10000);

void BM_Chunk(benchmark::State& state) {
  std::mt19937 rng(2);
  const char* words[] = {"retrieval ", "index. ", "über ", "chunk\n", "boundary ", "x"};
  std::string text;
  while (text.size() < 1 << 20) text += words[rng() % 6];
  for (auto _ : state) benchmark::DoNotOptimize(vesk::rag::chunk_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Chunk);

}  // namespace

BENCHMARK_MAIN();
