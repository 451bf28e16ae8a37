// Throughput of the copy/convert kernel behind astype, contiguous and concatenate, against a
// plain memcpy of the same bytes in the same process (the reference).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tensor/tensor.h"

namespace {

constexpr int kRows = 4096, kCols = 4096;

// Evaluated here so that building the input stays outside the timed loops.
tensor::array source(tensor::Dtype dt) {
  auto x = tensor::astype(tensor::reshape(tensor::arange(0.0, 1.0 * kRows * kCols, 1.0),
                                          {kRows, kCols}),
                          dt);
  x.eval();
  return x;
}

void set_bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<char> a(size_t{kRows} * kCols * 4, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    // Makes the compiler treat the copied bytes as observed, so it can't drop the memcpy.
    benchmark::ClobberMemory();
  }
  // Bytes read and bytes written both count, here and in the other benchmarks: 64 MiB each way,
  // 128 MiB an iteration.
  set_bytes(state, a.size() * 2);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_Astype(benchmark::State& state, tensor::Dtype from, tensor::Dtype to) {
  auto x = source(from);
  for (auto _ : state) {
    auto y = tensor::astype(x, to);
    y.eval();
    benchmark::DoNotOptimize(y.raw_data());
  }
  // The two sides can differ in width: f32 to bf16 reads 64 MiB and writes 32 MiB.
  set_bytes(state, x.nbytes() + x.size() * to.size);
}
BENCHMARK_CAPTURE(BM_Astype, f32_to_bf16, tensor::float32, tensor::bfloat16)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Astype, bf16_to_f32, tensor::bfloat16, tensor::float32)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Astype, f32_to_f16, tensor::float32, tensor::float16)
    ->Unit(benchmark::kMillisecond);

// Neighbouring elements of an output row lie one source row apart, 4096 x 4 bytes = 16 KiB, so
// this measures a strided gather where BM_Memcpy reads straight through.
void BM_ContiguousOfTranspose(benchmark::State& state) {
  auto x = source(tensor::float32);
  for (auto _ : state) {
    auto y = tensor::contiguous(tensor::transpose(x));
    y.eval();
    benchmark::DoNotOptimize(y.raw_data());
  }
  set_bytes(state, x.nbytes() * 2);
}
BENCHMARK(BM_ContiguousOfTranspose)->Unit(benchmark::kMillisecond);

}  // namespace
