// The pieces the synthetic checkpoint writers share: a reproducible stream of random values
// seeded by a tensor's name, rows filled over all cores, random 4-bit affine projections and
// uniform tensors, a sharded safetensors directory with its index, and the stamp a finished
// directory carries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tensor/array.h"
#include "tensor/dtype.h"

namespace bench {

// <TMPDIR or /tmp>, where the benchmarks keep what they write.
inline std::string temp_root() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace bench

namespace bench::synth {

constexpr int kGroup = 64;
using TensorMap = std::unordered_map<std::string, tensor::array>;

uint64_t splitmix(uint64_t& s);

// Uniform on [0, 1).
double unit(uint64_t& s);

uint64_t name_seed(const std::string& name);

// Rows over all cores; each row's values depend on its name and index only, so the split is
// free.
template <typename F>
void for_rows(size_t rows, F&& fn) {
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t r = rows * t / threads; r < rows * (t + 1) / threads; ++r) fn(r);
    });
  }
  for (auto& th : pool) th.join();
}

// An array over `bytes`, which it keeps alive.
tensor::array owned(std::vector<uint8_t>&& bytes, tensor::Shape shape, tensor::Dtype dt);

// Codes uniform on 0..15 and weights scale * (code - 8), scales near gain / (4.6 sqrt(k)), so
// that a product keeps its input's magnitude; scales and biases (-8 x scale) of `scale_type`,
// bfloat16 or float32. With `experts` > 0 the projection is a stack of that many, each of
// `rows_each` outputs.
void add_packed(TensorMap& out, const std::string& stem, size_t rows_each, size_t k,
                tensor::Dtype scale_type, int experts, double gain);

// A plain tensor of values lo + (hi - lo) u, u uniform, in bf16 or float32.
void add_uniform(TensorMap& out, const std::string& name, tensor::Shape shape, double lo, double hi,
                 tensor::Dtype dt);

void write_text(const std::filesystem::path& p, const std::string& text);

// Writes the safetensors shards of a checkpoint into `dir` with their index: the embedding
// table first (item -1), then `per_shard` layers a shard (items 0 .. layers - 1), then the final
// weights (item -2); `fill` adds an item's tensors to its shard.
void write_shards(const std::filesystem::path& dir, int layers, int per_shard,
                  const std::function<void(TensorMap&, int)>& fill);

// Whether `base` holds a finished run whose stamp is `stamp`.
bool stamped(const std::filesystem::path& base, const std::string& stamp);

}  // namespace bench::synth
