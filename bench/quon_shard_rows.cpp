// Rows read the way the Qwen4Exp model reads its streamed tensors (shard_of, offset_of, reader_of,
// pread_rows per row) at expert-row size (1 MiB) and at n-gram-table row size (384 bytes), from
// the page cache and cold (pages dropped with posix_fadvise), next to plain pread(2) of the same
// byte ranges in the same run. The checkpoint is written into WORK_DIR first and removed after.
// usage: quon_shard_rows WORK_DIR
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/page_cache.h"
#include "win-tarvo-server/arch/qwen4exp/shard_index.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/model/model_config.h"

namespace fs = std::filesystem;

namespace {

struct Tensor {
  std::string name;
  int64_t rows;
  int64_t cols;  // float32 columns
};

// One float32 tensor per shard, filled with a counter.
void write_shard(const fs::path& file, const Tensor& t) {
  const uint64_t bytes = static_cast<uint64_t>(t.rows * t.cols * 4);
  std::string header = "{\"" + t.name + "\":{\"dtype\":\"F32\",\"shape\":[" +
                       std::to_string(t.rows) + "," + std::to_string(t.cols) +
                       "],\"data_offsets\":[0," + std::to_string(bytes) + "]}}";
  header.append((8 - header.size() % 8) % 8, ' ');
  std::ofstream out(file, std::ios::binary);
  const uint64_t n = header.size();
  out.write(reinterpret_cast<const char*>(&n), 8);
  out.write(header.data(), static_cast<std::streamsize>(n));
  std::vector<float> row(static_cast<size_t>(t.cols));
  for (int64_t r = 0; r < t.rows; ++r) {
    for (size_t c = 0; c < row.size(); ++c) row[c] = static_cast<float>(r + c);
    out.write(reinterpret_cast<const char*>(row.data()),
              static_cast<std::streamsize>(row.size() * 4));
  }
}

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rows visited in a fixed scattered order, as routing and hashing pick them.
std::vector<int64_t> order(int64_t rows, int64_t count) {
  std::vector<int64_t> v;
  uint64_t x = 88172645463325252ull;
  for (int64_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    v.push_back(static_cast<int64_t>(x % static_cast<uint64_t>(rows)));
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s WORK_DIR\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::absolute(argv[1]);
  fs::create_directories(dir);
  const std::vector<Tensor> tensors = {{"model.layers.0.mlp.experts.down_proj", 128, 262144},
                                       {"model.layers.0.ple.table", 262144, 96}};
  std::string index = "{\"weight_map\":{";
  for (size_t i = 0; i < tensors.size(); ++i) {
    const std::string file = "model-0000" + std::to_string(i + 1) + "-of-00002.safetensors";
    write_shard(dir / file, tensors[i]);
    index += (i ? ",\"" : "\"") + tensors[i].name + "\":\"" + file + "\"";
  }
  index += "}}";
  std::ofstream(dir / "model.safetensors.index.json") << index;
  quon::set_loaded_model_dir(dir.string());

  std::printf("%-10s %-6s %-12s %12s %10s\n", "row bytes", "cache", "path", "rows/s", "GB/s");
  for (const Tensor& t : tensors) {
    const std::string file = quon::qwen4exp::shard_of(t.name);
    const mx::array like = mx::load_safetensors(file).first.at(t.name);
    const uint64_t row_bytes = static_cast<uint64_t>(t.cols * 4);
    const int64_t count = row_bytes >= (1 << 20) ? 512 : 200000;
    const std::vector<int64_t> rows = order(t.rows, count);
    const uint64_t base = static_cast<uint64_t>(quon::qwen4exp::offset_of(file, t.name));
    std::vector<uint8_t> buf(row_bytes);
    auto via_index = [&] {
      for (int64_t r : rows) {
        const std::string f = quon::qwen4exp::shard_of(t.name);
        const auto off = static_cast<uint64_t>(quon::qwen4exp::offset_of(f, t.name));
        mx::array a = quon::pread_rows(quon::qwen4exp::reader_of(f), off, like, r, 1);
        bench::g_page_sink = bench::g_page_sink + a.data<uint32_t>()[0];
      }
    };
    auto plain = [&] {
      const int fd = quon::os::open_read(file);
      for (int64_t r : rows) {
        quon::os::pread(fd, buf.data(), row_bytes, base + static_cast<uint64_t>(r) * row_bytes);
        bench::g_page_sink = bench::g_page_sink + buf[0];
      }
      quon::os::close_fd(fd);
    };
    for (const bool cold : {false, true}) {
      for (const auto& [label, fn] : std::vector<std::pair<const char*, std::function<void()>>>{
               {"shard index", via_index}, {"pread(2)", plain}}) {
        if (cold) {
          bench::drop_cache({file});
        } else {
          fn();  // warms the pages
        }
        const double s = seconds(fn);
        std::printf("%-10llu %-6s %-12s %12.0f %10.3f\n",
                    static_cast<unsigned long long>(row_bytes), cold ? "cold" : "warm", label,
                    static_cast<double>(count) / s,
                    static_cast<double>(count) * static_cast<double>(row_bytes) / s / 1e9);
      }
    }
  }
  // The checkpoint is a few hundred MiB: it does not outlive the run.
  for (size_t i = 0; i < tensors.size(); ++i) {
    fs::remove(dir / ("model-0000" + std::to_string(i + 1) + "-of-00002.safetensors"));
  }
  fs::remove(dir / "model.safetensors.index.json");
  return 0;
}
