/*
 * Splits a large 4-bit matrix product between the Vulkan device and the CPU, runs both shares at
 * once and joins them in the caller's output. Registration installs two pairs of hooks, each an
 * acceptance check and the product itself, and both halves of a pair apply the same size rules. A
 * product copies its operands into the engine's shared staging buffers, submits, computes the CPU
 * share, waits on the fence and only then reads the device's result. The engine mutex is held from
 * staging to that last read, while the cached environment settings have a mutex of their own.
 */
#include "win-tarvo-server/backend/vk_offload.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "win-tarvo-server/backend/vk_engine.h"

namespace quon {

// Needs a value starting with the character 1, so "1yes" enables it and "true" does not. The hooks
// are installed only after the engine has initialised; on any earlier return they stay as they
// were.
void vulkan_register() {
  const char* v = std::getenv("QETA_VULKAN");
  if (v == nullptr || v[0] != '1') return;
  if (!vk::engine_init()) {
    const std::string& why = vk::engine_refusal();
    std::fprintf(stderr, "[mlx-tarvo] vulkan: %s \xe2\x80\x94 staying on CPU\n",
                 why.empty() ? "no usable Vulkan device" : why.c_str());
    return;
  }
  ::tensor::qeta_set_qmm_offload(vk::qgemm, vk::qgemm_accepts);
  ::tensor::qeta_set_gather_offload(vk::grouped, vk::grouped_accepts);
  vk::Engine* e = vk::engine();
  std::fprintf(stderr,
               "[mlx-tarvo] vulkan: prefill 4-bit qmm + MoE gather offload on %s (zero-copy "
               "weights: %s)\n",
               e->device_name.c_str(), e->host_import ? "yes" : "no, copied");
}

namespace vk {
namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Text that strtod cannot parse gives 0, not the fallback: the fallback serves only an unset
// variable. "abc" therefore means a share of 0, or a minimum of 0 rows.
double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr) return fallback;
  return std::strtod(v, nullptr);
}

double clamp_share(double s) {
  if (!(s >= 0.0)) return 0.0;  // also NaN
  return s > 1.0 ? 1.0 : s;
}

// These initial values are overwritten by the first read, whose fallbacks repeat them; a changed
// default must be changed in both places.
struct PlainSettings {
  int32_t min_m = 128;
  double share = 0.42;
  bool trace = false;
};

struct GatherSettings {
  double share = 0.42;
};

// Guards the two flags and both cached structs. The getters return copies, so a running product
// keeps its values if a reread is requested meanwhile.
std::mutex g_settings_mutex;
bool g_plain_read = false;
bool g_gather_read = false;
PlainSettings g_plain;
GatherSettings g_gather;

PlainSettings plain_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  if (!g_plain_read) {
    // Parsed as a double, so "64.9" becomes 64. The range tests come before the cast because
    // converting NaN or an out-of-range double to int32_t is undefined behaviour.
    const double m = env_number("QETA_VULKAN_MIN_M", 128.0);
    // Truncated toward zero; out-of-range values saturate.
    g_plain.min_m = std::isnan(m)        ? 0
                    : m >= 2147483647.0  ? 2147483647
                    : m <= -2147483648.0 ? -2147483647 - 1
                                         : static_cast<int32_t>(m);
    g_plain.share = clamp_share(env_number("QETA_VULKAN_SHARE", 0.42));
    g_plain.trace = std::getenv("QETA_VULKAN_TRACE") != nullptr;
    g_plain_read = true;
  }
  return g_plain;
}

GatherSettings gather_settings() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  if (!g_gather_read) {
    g_gather.share = clamp_share(env_number("QETA_VULKAN_GSHARE", 0.42));
    g_gather_read = true;
  }
  return g_gather;
}

// Waits for a submitted dispatch before the staging buffers are released to another product,
// also when the CPU share throws.
struct FenceWait {
  Engine* e;
  bool pending = false;
  // Clears the flag, so the explicit wait on the normal path turns the destructor's wait into a
  // no-op.
  void wait() {
    if (pending) {
      api().vkWaitForFences(e->device, 1, &e->fence, VK_TRUE, UINT64_MAX);
      pending = false;
    }
  }
  ~FenceWait() { wait(); }
};

}  // namespace

void reread_settings() {
  // Only the flags are cleared; the old values are replaced when the next getter call finds its
  // flag unset.
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_plain_read = false;
  g_gather_read = false;
}

int32_t gpu_columns(int32_t N, double share) {
  // For N 4096 at 0.42: 1720.32 floors to 1720, 1720 / 64 is 26 in integer division, and 26 * 64
  // gives 1664. N 128 gives 53 and so 0 columns.
  const double cols = std::floor(static_cast<double>(N) * clamp_share(share));
  return static_cast<int32_t>(static_cast<int64_t>(cols) / 64 * 64);
}

RunSplit split_rows(const int32_t* rows, int32_t run_count, double share) {
  RunSplit s;
  if (run_count <= 0) return s;
  int64_t total = 0;
  for (int32_t i = 0; i < run_count; ++i) total += rows[i];
  const double budget = static_cast<double>(total) * clamp_share(share);
  for (int32_t i = 0; i < run_count; ++i) {
    // Stops at the first run over budget rather than skipping it, since the device's rows must
    // form one block at the start. With rows 10, 20, 70 at 0.42 the budget is 42: the sum reaches
    // 30, then 100 would exceed it, leaving count 2, rows 30, largest 20.
    if (static_cast<double>(s.rows + rows[i]) > budget) break;
    s.rows += rows[i];
    s.largest = std::max(s.largest, rows[i]);
    ++s.count;
  }
  return s;
}

RunSplit split_runs(const ::tensor::QetaGatherRun* runs, int32_t run_count, double share) {
  std::vector<int32_t> rows;
  for (int32_t i = 0; i < run_count; ++i) rows.push_back(runs[i].rows);
  return split_rows(rows.data(), run_count, share);
}

namespace {

// The sizes of a gathered product's device part, or count 0 when it is declined.
struct GatherPlan {
  // Assigned only once every check has passed. A declined plan may already hold byte sizes, so
  // callers must test the count first.
  RunSplit split;
  uint64_t x_bytes = 0, y_bytes = 0, w_one = 0, s_one = 0, w_bytes = 0, s_bytes = 0, r_bytes = 0;
};

GatherPlan gather_plan(const Engine* e, const int32_t* rows, int32_t run_count, int32_t N,
                       int32_t K, int32_t G, int32_t bits) {
  GatherPlan p;
  if (bits != 4 || e == nullptr) return p;
  // A single run is declined because whole runs are the unit of division, which would leave
  // nothing to share.
  if (K % 32 != 0 || G <= 0 || G % 32 != 0 || run_count <= 1) return p;
  const RunSplit split = split_rows(rows, run_count, gather_settings().share);
  if (split.count == 0) return p;
  const uint64_t l = static_cast<uint64_t>(split.rows);
  // For K 512, N 256, G 64 and a split of 2 runs with 30 rows: x takes 61440 bytes, y 30720, the
  // weights 65536 per run at half a byte each, and the scales 2048 elements per run. Widening to
  // 64 bits before multiplying keeps large sizes from overflowing.
  p.x_bytes = static_cast<uint64_t>(K) * 4 * l;
  p.y_bytes = static_cast<uint64_t>(N) * 4 * l;
  p.w_one = static_cast<uint64_t>(K) * N / 2;
  p.s_one = static_cast<uint64_t>(N) * (K / G);  // elements
  p.w_bytes = p.w_one * split.count;
  p.s_bytes = p.s_one * split.count * 4;
  // Each run has a record of four 32-bit words, hence 16 bytes.
  p.r_bytes = static_cast<uint64_t>(split.count) * 16;
  // Every buffer the dispatch binds must fit the device's storage range.
  if (std::max({p.x_bytes, p.y_bytes, p.w_bytes, p.s_bytes, p.r_bytes}) > e->max_storage_range) {
    return p;
  }
  p.split = split;
  return p;
}

}  // namespace

bool qgemm_accepts(int32_t M, int32_t N, int32_t K, int32_t G, int32_t bits) {
  const PlainSettings st = plain_settings();
  const Engine* e = engine();
  if (bits != 4 || e == nullptr) return false;
  if (M < st.min_m || K % 32 != 0 || G <= 0 || G % 32 != 0) return false;
  const int32_t gpuN = gpu_columns(N, st.share);
  // The column count is a multiple of 64, so this rejects exactly the case of no device columns.
  if (gpuN < 64) return false;
  const uint64_t w_bytes = static_cast<uint64_t>(K) * gpuN / 2;
  const uint64_t y_bytes = static_cast<uint64_t>(M) * gpuN * 4;
  const uint64_t x_bytes = static_cast<uint64_t>(M) * K * 4;
  return std::max({w_bytes, y_bytes, x_bytes}) <= e->max_storage_range;
}

bool grouped_accepts(const int32_t* rows, int32_t run_count, int32_t N, int32_t K, int32_t G,
                     int32_t bits) {
  // Uses the same plan as the product hook, so the two answers follow one set of rules.
  return gather_plan(engine(), rows, run_count, N, K, G, bits).split.count > 0;
}

bool qgemm(float* y, const float* x, const uint32_t* w, const float* scales, const float* biases,
           int32_t M, int32_t N, int32_t K, int32_t G, int32_t bits) {
  // Repeats the check because the hook can also be called directly. Nothing is written to y before
  // the device has finished, so every false return leaves it untouched.
  if (!qgemm_accepts(M, N, K, G, bits)) return false;
  const PlainSettings st = plain_settings();
  Engine* e = engine();
  const int32_t gpuN = gpu_columns(N, st.share);
  const uint64_t w_bytes = static_cast<uint64_t>(K) * gpuN / 2;
  const uint64_t y_bytes = static_cast<uint64_t>(M) * gpuN * 4;
  const uint64_t x_bytes = static_cast<uint64_t>(M) * K * 4;

  // Staging buffers and fence are shared by all products, so the lock must last until the output
  // has been copied out.
  std::lock_guard<std::mutex> lock(e->mutex);
  const auto t0 = Clock::now();
  const int32_t groups = K / G;
  const uint64_t sb_bytes = static_cast<uint64_t>(groups) * gpuN * 4;
  if (!host_buffer(e, e->x, x_bytes) || !host_buffer(e, e->scales, sb_bytes) ||
      !host_buffer(e, e->biases, sb_bytes) || !host_buffer(e, e->y, y_bytes)) {
    return false;
  }
  std::memcpy(e->x.mapped, x, x_bytes);
  std::memcpy(e->scales.mapped, scales, sb_bytes);
  std::memcpy(e->biases.mapped, biases, sb_bytes);

  VkBuffer wbuf = VK_NULL_HANDLE;
  uint32_t w_off = 0;
  uint64_t offset = 0;
  // The device's columns come first in w, so their weights are one contiguous block that can be
  // imported in place. The offset comes back in bytes and is passed on in 32-bit words: 100
  // becomes 25. Without an import the block is copied and the offset stays 0.
  if (const VkBuffer* imported = import_host(e, w, w_bytes, &offset)) {
    wbuf = *imported;
    w_off = static_cast<uint32_t>(offset / 4);
  } else {
    if (!host_buffer(e, e->weights, w_bytes)) return false;
    std::memcpy(e->weights.mapped, w, w_bytes);
    wbuf = e->weights.buffer;
  }
  if (!submit(e, wbuf, M, gpuN, K, G, w_off)) return false;
  // Declared after the lock and therefore destroyed before it: even if the allocation or CPU
  // product below throws, the wait ends before the mutex is released.
  FenceWait fence{e, true};
  const auto t1 = Clock::now();

  const int32_t cpuN = N - gpuN;
  // The CPU share needs its own buffer because its rows are cpuN wide, while rows of y are N wide.
  // Its weights start K / 8 words per device column into w, as a word holds eight 4-bit values. It
  // is empty when the device takes every column.
  std::vector<float> cpu(static_cast<size_t>(M) * cpuN, 0.0f);
  if (cpuN > 0) {
    const size_t srow = static_cast<size_t>(groups) * gpuN;
    ::tensor::qeta_qmm_t_f32_cpu(cpu.data(), x, w + static_cast<size_t>(K) / 8 * gpuN,
                                 scales + srow, biases + srow, M, cpuN, K, G, 4);
  }
  const auto t2 = Clock::now();
  fence.wait();
  const auto t3 = Clock::now();

  const float* gy = static_cast<const float*>(e->y.mapped);
  // Each output row is the device's gpuN values followed by the CPU's cpuN values.
  for (int32_t m = 0; m < M; ++m) {
    float* row = y + static_cast<size_t>(m) * N;
    std::memcpy(row, gy + static_cast<size_t>(m) * gpuN, sizeof(float) * gpuN);
    if (cpuN > 0) {
      std::memcpy(row + gpuN, cpu.data() + static_cast<size_t>(m) * cpuN, sizeof(float) * cpuN);
    }
  }
  if (st.trace) {
    const auto t4 = Clock::now();
    std::fprintf(stderr,
                 "[vk] M=%d N=%d(gpu %d) K=%d prep %.2f cpu %.2f gpu-wait %.2f out %.2f ms\n", M, N,
                 gpuN, K, ms(t0, t1), ms(t1, t2), ms(t2, t3), ms(t3, t4));
  }
  return true;
}

bool grouped(float* y, const float* x, const ::tensor::QetaGatherRun* runs, int32_t run_count,
             int32_t N, int32_t K, int32_t G, int32_t bits) {
  Engine* e = engine();
  std::vector<int32_t> rows;
  for (int32_t r = 0; r < run_count; ++r) rows.push_back(runs[r].rows);
  const GatherPlan plan = gather_plan(e, rows.data(), run_count, N, K, G, bits);
  const RunSplit& split = plan.split;
  if (split.count == 0) return false;
  const int32_t i = split.count;
  const uint64_t l = static_cast<uint64_t>(split.rows);
  const uint64_t x_bytes = plan.x_bytes, y_bytes = plan.y_bytes, w_one = plan.w_one,
                 s_one = plan.s_one, w_bytes = plan.w_bytes, s_bytes = plan.s_bytes,
                 r_bytes = plan.r_bytes;

  std::lock_guard<std::mutex> lock(e->mutex);
  const auto t0 = Clock::now();
  if (!host_buffer(e, e->x, x_bytes) || !host_buffer(e, e->y, y_bytes) ||
      !host_buffer(e, e->weights, w_bytes) || !host_buffer(e, e->scales, s_bytes) ||
      !host_buffer(e, e->biases, s_bytes) || !host_buffer(e, e->runs, r_bytes)) {
    return false;
  }
  std::memcpy(e->x.mapped, x, x_bytes);
  auto* wdst = static_cast<char*>(e->weights.mapped);
  auto* sdst = static_cast<float*>(e->scales.mapped);
  auto* bdst = static_cast<float*>(e->biases.mapped);
  auto* rdst = static_cast<uint32_t*>(e->runs.mapped);
  // Packs the runs back to back and records where each begins: first row, row count, weight offset
  // in words, scale offset in elements. In the sizes above, a second run of 20 rows after one of
  // 10 is stored as 10, 20, 16384, 2048.
  for (int32_t j = 0; j < i; ++j) {
    std::memcpy(wdst + j * w_one, runs[j].w, w_one);
    std::memcpy(sdst + j * s_one, runs[j].scales, s_one * 4);
    std::memcpy(bdst + j * s_one, runs[j].biases, s_one * 4);
    rdst[4 * j + 0] = static_cast<uint32_t>(runs[j].first_row);
    rdst[4 * j + 1] = static_cast<uint32_t>(runs[j].rows);
    rdst[4 * j + 2] = static_cast<uint32_t>(j * (w_one / 4));
    rdst[4 * j + 3] = static_cast<uint32_t>(j * s_one);
  }
  const auto t1 = Clock::now();
  if (!dispatch(e, N, K, G, split.largest, i)) return false;
  // As in the plain product, this must follow the lock so that the wait precedes the unlock.
  FenceWait fence{e, true};

  // Runs own whole rows, so the CPU can write straight into y while the device fills its staging
  // buffer.
  for (int32_t r = i; r < run_count; ++r) {
    const size_t first = static_cast<size_t>(runs[r].first_row);
    ::tensor::qeta_qmm_t_f32_cpu(y + first * N, x + first * K, runs[r].w, runs[r].scales,
                                 runs[r].biases, runs[r].rows, N, K, G, 4);
  }
  const auto t2 = Clock::now();
  fence.wait();
  const auto t3 = Clock::now();
  // One copy suffices only because the device's runs occupy the first rows of y, without gaps; the
  // input was staged on the same assumption.
  std::memcpy(y, e->y.mapped, y_bytes);
  // Looked up on every call, so unlike the plain product's flag it needs no reread to change.
  if (std::getenv("QETA_VULKAN_TRACE") != nullptr) {
    // The end of the last run gives the total row count, which relies on runs being in ascending
    // row order.
    const int64_t total =
        static_cast<int64_t>(runs[run_count - 1].first_row) + runs[run_count - 1].rows;
    std::fprintf(stderr,
                 "[vkg] runs %d (gpu %d) rows %zu (gpu %zu) N=%d K=%d pack %.2f cpu %.2f gpu-wait "
                 "%.2f ms\n",
                 run_count, i, static_cast<size_t>(total), static_cast<size_t>(l), N, K, ms(t0, t1),
                 ms(t1, t2), ms(t2, t3));
  }
  return true;
}

}  // namespace vk
}  // namespace quon
