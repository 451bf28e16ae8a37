// Zero-copy weight loading: builds a sharded model directory of about 2 GiB, times load_weights
// and reports how the resident set grows after the load and after touching one shard's weights.
// usage: quon_weight_load [directory]   (a temporary directory by default; removed afterwards)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace fs = std::filesystem;

namespace {

constexpr int kShards = 8;
constexpr int kTensorsPerShard = 4;
constexpr uint64_t kTensorFloats = 16ULL << 20;  // 64 MiB each: 8 x 4 x 64 MiB = 2 GiB

void write_shard(const fs::path& path, int shard) {
  std::string header = "{";
  for (int t = 0; t < kTensorsPerShard; ++t) {
    const uint64_t b = t * kTensorFloats * 4, e = b + kTensorFloats * 4;
    if (t) header += ",";
    header += "\"model.layers." + std::to_string(shard * kTensorsPerShard + t) +
              ".mlp.up_proj.weight\":{\"dtype\":\"F32\",\"shape\":[" +
              std::to_string(kTensorFloats / 4096) + ",4096],\"data_offsets\":[" +
              std::to_string(b) + "," + std::to_string(e) + "]}";
  }
  header += "}";
  header.resize((header.size() + 7) / 8 * 8, ' ');
  std::ofstream out(path, std::ios::binary);
  const uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<float> chunk(1 << 20, 0.5f);
  for (uint64_t written = 0; written < kTensorsPerShard * kTensorFloats; written += chunk.size()) {
    out.write(reinterpret_cast<const char*>(chunk.data()),
              static_cast<std::streamsize>(chunk.size() * 4));
  }
}

double mib(uint64_t b) { return b / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc < 2;
  const fs::path dir =
      own ? fs::temp_directory_path() / ("quon-load-bench-" + std::to_string(getpid()))
          : fs::path(argv[1]);
  fs::create_directories(dir);
  std::ofstream(dir / "model.safetensors.index.json") << "{}";
  for (int s = 0; s < kShards; ++s) {
    char name[64];
    std::snprintf(name, sizeof name, "model-%05d-of-%05d.safetensors", s + 1, kShards);
    if (!fs::exists(dir / name)) write_shard(dir / name, s);
  }
  // Writing left the data in the page cache, but only the mapped pages this process touches
  // count towards its resident set.
  const uint64_t rss0 = quon::os::process_rss_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  quon::WeightMap w = quon::load_weights(dir.string());
  const auto t1 = std::chrono::steady_clock::now();
  const uint64_t rss1 = quon::os::process_rss_bytes();
  // Touch one shard's worth of tensors.
  double sum = 0;
  for (int t = 0; t < kTensorsPerShard; ++t) {
    mx::array& a = w.at("model.layers." + std::to_string(t) + ".mlp.up_proj.weight");
    a.eval();
    const float* p = a.data<float>();
    for (size_t i = 0; i < a.size(); i += 1024) sum += p[i];
  }
  const uint64_t rss2 = quon::os::process_rss_bytes();
  uint64_t total = 0;
  for (const auto& [n, a] : w) total += a.nbytes();
  std::printf("load_weights: %zu tensors, %.2f GiB in %.1f ms\n", w.size(), total / 1073741824.0,
              std::chrono::duration<double, std::milli>(t1 - t0).count());
  std::printf(
      "resident set: +%.1f MiB after the load, +%.1f MiB after touching 1/%d of the "
      "weights (%.1f MiB of them; checksum %.0f)\n",
      mib(rss1 - rss0), mib(rss2 - rss0), kShards, mib(total / kShards), sum);
  w.clear();
  if (own) fs::remove_all(dir);
  return 0;
}
