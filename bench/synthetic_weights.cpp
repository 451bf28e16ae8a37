/*
 * Builds random checkpoint tensors in memory and writes them as sharded safetensors with a JSON
 * index. Each tensor's random stream starts from a hash of its name, so its bytes depend on name,
 * shape and parameters, not on the order of generation or the number of threads. add_packed and
 * add_uniform place self-owning arrays in a map; write_shards has the caller's `fill` populate one
 * such map per shard, saves it and drops it before starting the next, so only one shard is held at
 * a time. stamped lets a caller recognise a directory completed earlier.
 */
#include "bench/synthetic_weights.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tensor/safetensors.h"

namespace fs = std::filesystem;

namespace bench::synth {

// Advances the caller's state by an odd constant, so the state passes through all 2^64 values
// before it repeats, then mixes a copy of it into the result.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits and divides by 2^53, so the quotient is exact in a double and its largest
// value, (2^53 - 1) / 2^53, stays below 1.
double unit(uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) / 9007199254740992.0; }

// The unsigned char keeps bytes above 127 from being sign-extended into the hash. Changing a
// constant here changes the contents of every generated tensor.
uint64_t name_seed(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Moving the vector to the heap gives its buffer a lifetime tied to the array: the deleter ignores
// the pointer it is passed and frees the vector that holds the data.
tensor::array owned(std::vector<uint8_t>&& bytes, tensor::Shape shape, tensor::Dtype dt) {
  auto* held = new std::vector<uint8_t>(std::move(bytes));
  return tensor::array(held->data(), std::move(shape), dt, [held](void*) { delete held; });
}

void add_packed(TensorMap& out, const std::string& stem, size_t rows_each, size_t k,
                tensor::Dtype scale_type, int experts, double gain) {
  const size_t rows = rows_each * static_cast<size_t>(experts > 0 ? experts : 1);
  // Eight 4-bit codes fit a uint32 and each group of 64 has one scale: k = 2048 gives 256 words
  // and 32 groups a row. k must be a multiple of 64, or the last columns get no scale.
  const size_t wpr = k / 8, gpr = k / kGroup;
  const bool f32 = scale_type == tensor::float32;
  const size_t width = f32 ? 4 : 2;
  std::vector<uint8_t> w(rows * wpr * 4), s(rows * gpr * width), b(rows * gpr * width);
  const uint64_t seed = name_seed(stem);
  // Codes minus 8 run over -8..7, whose mean square is 21.5 and root about 4.6. Dividing by that
  // and by sqrt(k) gives about 0.0048 for k = 2048 and gain 1.
  const double base = gain / (4.6 * std::sqrt(static_cast<double>(k)));
  for_rows(rows, [&](size_t r) {
    // The multiplier is odd, so different rows of a tensor start from different states, and any
    // thread can fill any row.
    uint64_t st = seed ^ (0xA24BAED4963EE407ull * (r + 1));
    uint32_t* wr = reinterpret_cast<uint32_t*>(w.data()) + r * wpr;
    for (size_t j = 0; j < wpr; j += 2) {
      const uint64_t v = splitmix(st);
      wr[j] = static_cast<uint32_t>(v);
      // One draw fills two words; the check keeps an odd word count from spilling into the next
      // row, which another thread may be writing.
      if (j + 1 < wpr) wr[j + 1] = static_cast<uint32_t>(v >> 32);
    }
    if (f32) {
      float* sr = reinterpret_cast<float*>(s.data()) + r * gpr;
      float* br = reinterpret_cast<float*>(b.data()) + r * gpr;
      for (size_t g = 0; g < gpr; ++g) {
        sr[g] = static_cast<float>(base * (0.85 + 0.3 * unit(st)));
        br[g] = -8.0f * sr[g];
      }
      return;
    }
    uint16_t* sr = reinterpret_cast<uint16_t*>(s.data()) + r * gpr;
    uint16_t* br = reinterpret_cast<uint16_t*>(b.data()) + r * gpr;
    for (size_t g = 0; g < gpr; ++g) {
      // The scale is rounded to bf16 before the bias is derived from it, so code 8 still decodes
      // to exactly zero.
      const tensor::bfloat16_t scale(static_cast<float>(base * (0.85 + 0.3 * unit(st))));
      sr[g] = scale.bits;
      // -8 x a bf16 value is exact in bf16.
      br[g] = tensor::bfloat16_t(-8.0f * static_cast<float>(scale)).bits;
    }
  });
  tensor::Shape lead{static_cast<int>(rows)};
  // Expert rows are generated as one flat run and only the shape splits them: 128 experts of 512
  // rows are 65536 rows, shaped {128, 512, ...}.
  if (experts > 0) lead = {experts, static_cast<int>(rows_each)};
  auto shape = [&](size_t last) {
    tensor::Shape sh = lead;
    sh.push_back(static_cast<int>(last));
    return sh;
  };
  const tensor::Dtype st = f32 ? tensor::float32 : tensor::bfloat16;
  out.emplace(stem + ".weight", owned(std::move(w), shape(wpr), tensor::uint32));
  out.emplace(stem + ".scales", owned(std::move(s), shape(gpr), st));
  out.emplace(stem + ".biases", owned(std::move(b), shape(gpr), st));
}

void add_uniform(TensorMap& out, const std::string& name, tensor::Shape shape, double lo, double hi,
                 tensor::Dtype dt) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  // Any type other than float32 is stored as bf16, so `dt` must be one of the two.
  const size_t width = dt == tensor::float32 ? 4 : 2;
  std::vector<uint8_t> bytes(n * width);
  uint64_t st = name_seed(name);
  for (size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(lo + (hi - lo) * unit(st));
    if (dt == tensor::float32) {
      std::memcpy(&bytes[i * 4], &v, 4);
    } else {
      const uint16_t bits = tensor::bfloat16_t(v).bits;
      std::memcpy(&bytes[i * 2], &bits, 2);
    }
  }
  out.emplace(name, owned(std::move(bytes), std::move(shape), dt));
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// The shard list is complete before any file is written because each file name carries the total.
// With 12 layers and 5 a shard the items are {-1}, {0..4}, {5..9}, {10, 11}, {-2}, so five files.
// `per_shard` must be positive for the loop to advance.
void write_shards(const fs::path& dir, int layers, int per_shard,
                  const std::function<void(TensorMap&, int)>& fill) {
  std::vector<std::vector<int>> shards{{-1}};
  for (int i = 0; i < layers; i += per_shard) {
    std::vector<int> part;
    for (int j = i; j < std::min(i + per_shard, layers); ++j) part.push_back(j);
    shards.push_back(part);
  }
  shards.push_back({-2});
  std::string index = "{\n  \"metadata\": {},\n  \"weight_map\": {\n";
  bool first = true;
  for (size_t n = 0; n < shards.size(); ++n) {
    char file[64];
    std::snprintf(file, sizeof file, "model-%05zu-of-%05zu.safetensors", n + 1, shards.size());
    TensorMap tensors;
    for (int item : shards[n]) fill(tensors, item);
    for (const auto& [name, a] : tensors) {
      // Names go into the JSON unescaped, so they must not contain quotes or backslashes.
      index += std::string(first ? "" : ",\n") + "    \"" + name + "\": \"" + file + "\"";
      first = false;
    }
    tensor::save_safetensors((dir / file).string(), tensors);
  }
  write_text(dir / "model.safetensors.index.json", index + "\n  }\n}\n");
}

bool stamped(const fs::path& base, const std::string& stamp) {
  const fs::path done = base / "complete";
  if (!fs::exists(done)) return false;
  std::ifstream in(done);
  // The extra parentheses around the first iterator stop this from parsing as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == stamp;
}

}  // namespace bench::synth
