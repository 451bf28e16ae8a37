// The Vulkan offload on the machine's Vulkan device (the software rasteriser's compute device on
// the test machines): products joined from device and CPU shares against the CPU alone, the
// decline rules, the run split, host import and staging arithmetic, and the embedded modules.
#include "win-tarvo-server/backend/vk_offload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "testkit/scoped_env.h"
#include "win-tarvo-server/backend/vk_engine.h"

namespace mx = ::tensor;

namespace quon {
namespace {

using testkit::ScopedEnv;

std::vector<float> host(mx::array a) {
  a = mx::astype(a, mx::float32);
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

int count_lines(const std::string& text, const std::string& prefix) {
  int n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) ++n;
    at = end + 1;
  }
  return n;
}

// Installs the hooks on the machine's Vulkan device for one test and removes them after, so the
// other tests of this program see the CPU alone.
class VkOffload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The machines these tests run on may offer only the software device.
    ::setenv("QETA_VULKAN_SOFTWARE", "1", 0);
    if (!vk::engine_init()) GTEST_SKIP() << "no Vulkan device on this machine";
    mx::qeta_set_qmm_offload(vk::qgemm, vk::qgemm_accepts);
    mx::qeta_set_gather_offload(vk::grouped, vk::grouped_accepts);
    vk::reread_settings();
  }
  void TearDown() override {
    mx::qeta_set_qmm_offload({});
    mx::qeta_set_gather_offload({});
    vk::reread_settings();
  }
};

struct Quant {
  mx::array w, scales;
  std::optional<mx::array> biases;
};

Quant make_weights(int N, int K, int G, bool biases, mx::Dtype dt, uint64_t seed) {
  mx::array dense = mx::random::normal({N, K}, dt, 0.0f, 0.05f, mx::random::key(seed));
  std::vector<mx::array> q = mx::quantize(dense, G, 4);
  for (auto& a : q) a.eval();
  return {q[0], q[1], biases ? std::optional<mx::array>(q[2]) : std::nullopt};
}

mx::array make_x(int M, int K, uint64_t seed) {
  mx::array x = mx::random::normal({M, K}, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
  x.eval();
  return x;
}

// Σ|x·w| of every output: the scale of its rounding error.
std::vector<float> magnitude(const mx::array& x, const Quant& q, int G) {
  mx::array wd = mx::astype(mx::dequantize(q.w, q.scales, q.biases, G, 4), mx::float32);
  return host(mx::matmul(mx::abs(x), mx::transpose(mx::abs(wd))));
}

// Runs `fn` with the hooks removed.
template <typename F>
auto cpu_only(F fn) {
  mx::qeta_set_qmm_offload({});
  mx::qeta_set_gather_offload({});
  auto r = fn();
  mx::qeta_set_qmm_offload(vk::qgemm);
  mx::qeta_set_gather_offload(vk::grouped);
  return r;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want,
                  const std::vector<float>& mag, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  size_t bad = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!(std::fabs(got[i] - want[i]) <= 1e-5f * mag[i] + 1e-30f)) {
      if (bad++ < 3) {
        ADD_FAILURE() << what << " output " << i << ": " << got[i] << " vs " << want[i]
                      << " (sum |x w| " << mag[i] << ")";
      }
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

// The software device runs on the same cores as the test, under the sanitizers: the table keeps
// every size the offload meets in real models (M 128 and 257, N 4096 and 11008, K 4096 and
// 14336, groups 32/64/128, with and without biases, f32 and bf16 scales) but pairs the large
// ones with small partners, so that the table takes seconds rather than minutes.
struct ProductCase {
  int M, N, K, G;
  bool biases;
  mx::Dtype dt;
  int gpu_columns;
};

TEST_F(VkOffload, JoinedProductsEqualTheCpuWithinRounding) {
  ScopedEnv trace("QETA_VULKAN_TRACE", "1");
  vk::reread_settings();
  const ProductCase cases[] = {
      {128, 4096, 4096, 64, true, mx::bfloat16, 1664},
      {257, 4096, 256, 32, false, mx::float32, 1664},
      {128, 11008, 128, 128, true, mx::float32, 4608},
      {257, 256, 14336, 128, true, mx::bfloat16, 64},
      {128, 512, 4096, 32, false, mx::bfloat16, 192},
  };
  uint64_t seed = 1;
  for (const ProductCase& c : cases) {
    const std::string what = "M " + std::to_string(c.M) + " N " + std::to_string(c.N) + " K " +
                             std::to_string(c.K) + " G " + std::to_string(c.G);
    EXPECT_EQ(vk::gpu_columns(c.N, 0.42), c.gpu_columns) << what;
    Quant q = make_weights(c.N, c.K, c.G, c.biases, c.dt, seed++);
    mx::array x = make_x(c.M, c.K, seed++);
    auto product = [&] {
      return host(mx::quantized_matmul(x, q.w, q.scales, q.biases, true, c.G, 4));
    };
    const std::vector<float> want = cpu_only(product);
    ::testing::internal::CaptureStderr();
    const std::vector<float> got = product();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(err, "[vk] "), 1) << what << "\n" << err;
    const std::string split = "[vk] M=" + std::to_string(c.M) + " N=" + std::to_string(c.N) +
                              "(gpu " + std::to_string(c.gpu_columns) +
                              ") K=" + std::to_string(c.K) + " prep ";
    EXPECT_NE(err.find(split), std::string::npos) << what << "\n" << err;
    expect_close(got, want, magnitude(x, q, c.G), what);
  }
}

TEST_F(VkOffload, CopiedWeightsGiveTheImportedResults) {
  const int M = 128, N = 512, K = 1024, G = 64;
  Quant q = make_weights(N, K, G, true, mx::float32, 11);
  mx::array x = make_x(M, K, 12);
  auto product = [&] { return host(mx::quantized_matmul(x, q.w, q.scales, q.biases, true, G, 4)); };
  const std::vector<float> imported = product();
  const uint64_t before = vk::import_count();
  std::vector<float> copied;
  {
    vk::ScopedWeightCopies copies;
    copied = product();
  }
  EXPECT_EQ(vk::import_count(), before);
  EXPECT_EQ(copied, imported);
  expect_close(copied, cpu_only(product), magnitude(x, q, G), "copied");
  vk::release_imports();
}

// An output of 90 MiB passes the range check, and its staging buffer grows to 135 MiB, beyond the
// software device's 128 MiB storage range: only the bytes in use are bound (the validation-layer
// run of these tests would report a binding over the range). A share above 1 counts as 1, so the
// device takes every column.
TEST_F(VkOffload, ABufferNearTheRangeIsBoundByTheBytesInUse) {
  ScopedEnv trace("QETA_VULKAN_TRACE", "1");
  ScopedEnv share("QETA_VULKAN_SHARE", "1.5");
  vk::reread_settings();
  const uint64_t range = vk::engine()->max_storage_range;
  const int M = 2048, K = 32, G = 32;
  const int N = static_cast<int>(range * 7 / 10 / (4 * M) / 64 * 64);
  ASSERT_GT(uint64_t{4} * M * N * 3 / 2, range);
  Quant q = make_weights(N, K, G, true, mx::float32, 61);
  mx::array x = make_x(M, K, 62);
  auto product = [&] { return host(mx::quantized_matmul(x, q.w, q.scales, q.biases, true, G, 4)); };
  const std::vector<float> want = cpu_only(product);
  ::testing::internal::CaptureStderr();
  const std::vector<float> got = product();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines(err, "[vk] M=2048 N=" + std::to_string(N) + "(gpu " + std::to_string(N) +
                                 ") K=32 "),
            1)
      << err;
  EXPECT_GT(vk::engine()->y.capacity, range);
  expect_close(got, want, magnitude(x, q, G), "near the range");
  vk::release_imports();
}

// A product the hook declines is the CPU's own, bit for bit, and writes no trace line.
TEST_F(VkOffload, DeclinedProductsStayOnTheCpu) {
  ScopedEnv trace("QETA_VULKAN_TRACE", "1");
  struct Case {
    const char* what;
    int M, N, K, bits;
    const char* min_m;
  };
  const Case cases[] = {
      {"bits 8", 128, 512, 256, 8, nullptr},
      {"M below the default minimum", 127, 512, 256, 4, nullptr},
      {"M below a minimum of 64.9", 63, 512, 256, 4, "64.9"},
      {"N 128", 128, 128, 256, 4, nullptr},
  };
  for (const Case& c : cases) {
    ScopedEnv min_m("QETA_VULKAN_MIN_M", c.min_m);
    vk::reread_settings();
    Quant q = make_weights(c.N, c.K, 64, true, mx::float32, 21);
    if (c.bits != 4) {
      mx::array dense =
          mx::random::normal({c.N, c.K}, mx::float32, 0.0f, 0.05f, mx::random::key(22));
      std::vector<mx::array> w8 = mx::quantize(dense, 64, c.bits);
      q = {w8[0], w8[1], w8[2]};
    }
    mx::array x = make_x(c.M, c.K, 23);
    auto product = [&] {
      return host(mx::quantized_matmul(x, q.w, q.scales, q.biases, true, 64, c.bits));
    };
    const std::vector<float> want = cpu_only(product);
    ::testing::internal::CaptureStderr();
    const std::vector<float> got = product();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "") << c.what;
    EXPECT_EQ(got, want) << c.what;
    EXPECT_FALSE(vk::qgemm_accepts(c.M, c.N, c.K, 64, c.bits)) << c.what;
  }
  EXPECT_TRUE(vk::qgemm_accepts(128, 512, 256, 64, 4));
}

// Rules the hook applies before it reads any operand, called directly: a false result leaves
// y untouched for the framework to compute.
TEST_F(VkOffload, HookDeclinesBeforeTouchingTheProduct) {
  ScopedEnv trace("QETA_VULKAN_TRACE", "1");
  const uint32_t range = vk::engine()->max_storage_range;
  struct Case {
    const char* what;
    int M, N, K, G;
    const char* share;
  };
  const Case cases[] = {
      {"K not a multiple of 32", 128, 512, 48, 16, nullptr},
      {"G not a multiple of 32", 128, 512, 256, 16, nullptr},
      {"input beyond the storage range", static_cast<int>(range / (4 * 4096)) + 1, 512, 4096, 64,
       nullptr},
      {"weights beyond the storage range", 128, 4096, static_cast<int>(range / 832 / 32 + 1) * 32,
       32, nullptr},
      {"a negative share (clamped to 0)", 128, 4096, 256, 64, "-0.5"},
      {"a share that is not a number", 128, 4096, 256, 64, "abc"},
  };
  std::vector<float> y(16, 7.0f), x(16), s(16);
  std::vector<uint32_t> w(16);
  for (const Case& c : cases) {
    ScopedEnv share("QETA_VULKAN_SHARE", c.share);
    vk::reread_settings();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(vk::qgemm(y.data(), x.data(), w.data(), s.data(), s.data(), c.M, c.N, c.K, c.G, 4))
        << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
  }
  EXPECT_EQ(y, std::vector<float>(16, 7.0f));
}

// Only a value that begins with the digit 1 sets the offload up; it then names the device.
TEST_F(VkOffload, RegistrationFollowsTheFirstCharacterOfTheSwitch) {
  struct Case {
    const char* value;
    bool on;
  };
  const std::string line =
      "[mlx-tarvo] vulkan: prefill 4-bit qmm + MoE gather offload on " + vk::engine()->device_name +
      " (zero-copy weights: " + (vk::engine()->host_import ? "yes" : "no, copied") + ")\n";
  for (const Case& c : {Case{"1", true}, Case{"1yes", true}, Case{"0", false}, Case{"true", false},
                        Case{"", false}, Case{nullptr, false}}) {
    mx::qeta_set_qmm_offload({});
    mx::qeta_set_gather_offload({});
    ScopedEnv on("QETA_VULKAN", c.value);
    ::testing::internal::CaptureStderr();
    vulkan_register();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.on ? line : "")
        << (c.value ? c.value : "(unset)");
    EXPECT_EQ(static_cast<bool>(mx::detail::qmm_offload()), c.on);
    EXPECT_EQ(static_cast<bool>(mx::detail::gather_offload()), c.on);
  }
}

TEST(VkOffloadSettings, ColumnSplitAndShareClamp) {
  EXPECT_EQ(vk::gpu_columns(4096, 0.42), 1664);  // floor(1720.32) = 1720 -> 1664
  EXPECT_EQ(vk::gpu_columns(128, 0.42), 0);
  EXPECT_EQ(vk::gpu_columns(4096, 1.5), 4096);  // clamped to 1
  EXPECT_EQ(vk::gpu_columns(4100, 7.0), 4096);
  EXPECT_EQ(vk::gpu_columns(4096, -1.0), 0);
  EXPECT_EQ(vk::gpu_columns(4096, std::numeric_limits<double>::quiet_NaN()), 0);
}

// A minimum of 64.9 offloads products from 64 rows; one that is not a number gives 0, so a
// product of a single row is offloaded.
TEST_F(VkOffload, MinimumRowsParsedAsADecimalNumber) {
  ScopedEnv trace("QETA_VULKAN_TRACE", "1");
  struct Case {
    const char* min_m;
    int M;
  };
  for (const Case& c : {Case{"64.9", 64}, Case{"abc", 1}}) {
    ScopedEnv min_m("QETA_VULKAN_MIN_M", c.min_m);
    vk::reread_settings();
    Quant q = make_weights(256, 256, 64, true, mx::float32, 31);
    mx::array x = make_x(c.M, 256, 32);
    auto product = [&] {
      return host(mx::quantized_matmul(x, q.w, q.scales, q.biases, true, 64, 4));
    };
    const std::vector<float> want = cpu_only(product);
    ::testing::internal::CaptureStderr();
    const std::vector<float> got = product();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_lines(err, "[vk] M=" + std::to_string(c.M) + " N=256(gpu 64) "), 1)
        << c.min_m << "\n"
        << err;
    expect_close(got, want, magnitude(x, q, 64), c.min_m);
  }
  vk::release_imports();
}

std::vector<mx::QetaGatherRun> runs_of(const std::vector<int>& rows) {
  std::vector<mx::QetaGatherRun> runs;
  int first = 0;
  for (int r : rows) {
    runs.push_back({nullptr, nullptr, nullptr, first, r});
    first += r;
  }
  return runs;
}

TEST(VkOffloadSettings, GatheredRunsSplitAsAPrefix) {
  struct Case {
    std::vector<int> rows;
    int count, gpu_rows, largest;
  };
  const Case cases[] = {
      {{10, 20, 70}, 2, 30, 20},  // budget 42 rows
      {{50, 50}, 0, 0, 0},        // the first run alone exceeds the budget
      {{42, 58}, 1, 42, 42},      // a run that meets the budget exactly joins
      {{5, 40, 3, 52}, 1, 5, 5},  // the walk stops at the first run beyond the budget
  };
  for (const Case& c : cases) {
    std::vector<mx::QetaGatherRun> runs = runs_of(c.rows);
    vk::RunSplit s = vk::split_runs(runs.data(), static_cast<int32_t>(runs.size()), 0.42);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.rows, c.gpu_rows);
    EXPECT_EQ(s.largest, c.largest);
  }
}

// Experts 0, 1, 2 over runs of 10, 20 and 70 rows: the device takes the first two (30 rows),
// also when the rows come in token order, the experts interleaved (one run per expert reaches
// the hook). One run, or a first run beyond the budget, stays on the CPU without a trace line.
TEST_F(VkOffload, GatheredProductsSplitByRuns) {
  ScopedEnv trace("QETA_VULKAN_TRACE", "1");
  const int N = 256, K = 512, G = 64, E = 3;
  mx::array dense = mx::random::normal({E, N, K}, mx::bfloat16, 0.0f, 0.05f, mx::random::key(41));
  std::vector<mx::array> q = mx::quantize(dense, G, 4);
  for (auto& a : q) a.eval();
  struct Case {
    std::vector<int> rows;
    const char* trace;  // the expected line, or null for a declined product
    bool interleaved = false;
  };
  const Case cases[] = {
      {{10, 20, 70}, "[vkg] runs 3 (gpu 2) rows 100 (gpu 30) N=256 K=512 pack "},
      {{10, 20, 70}, "[vkg] runs 3 (gpu 2) rows 100 (gpu 30) N=256 K=512 pack ", true},
      {{100}, nullptr},
      {{60, 40}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> experts;
    if (c.interleaved) {
      std::vector<int> left = c.rows;
      for (bool any = true; any;) {
        any = false;
        for (size_t e = 0; e < left.size(); ++e) {
          if (left[e]-- > 0) experts.push_back(static_cast<int32_t>(e)), any = true;
        }
      }
    } else {
      for (size_t e = 0; e < c.rows.size(); ++e) {
        experts.insert(experts.end(), c.rows[e], static_cast<int32_t>(e));
      }
    }
    const int T = static_cast<int>(experts.size());
    mx::array x = mx::reshape(make_x(T, K, 42), {T, 1, K});
    mx::array rhs(experts, {T}, mx::int32);
    mx::array lhs = mx::arange(T, mx::int32);
    auto product = [&] {
      return host(mx::gather_qmm(x, q[0], q[1], q[2], lhs, rhs, true, G, 4, "affine", true));
    };
    const std::vector<float> want = cpu_only(product);
    ::testing::internal::CaptureStderr();
    const std::vector<float> got = product();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.trace == nullptr) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(got, want);
      continue;
    }
    EXPECT_EQ(count_lines(err, "[vkg] "), 1) << err;
    EXPECT_NE(err.find(c.trace), std::string::npos) << err;
    // Σ|x·w| per output through the expert of each row.
    mx::array wd = mx::astype(mx::dequantize(q[0], q[1], q[2], G, 4), mx::float32);
    std::vector<float> wh = host(wd), xh = host(x), mag(static_cast<size_t>(T) * N, 0.0f);
    for (int t = 0; t < T; ++t) {
      for (int n = 0; n < N; ++n) {
        double acc = 0;
        const float* wr = wh.data() + (static_cast<size_t>(experts[t]) * N + n) * K;
        for (int k = 0; k < K; ++k) acc += std::fabs(xh[size_t(t) * K + k] * wr[k]);
        mag[size_t(t) * N + n] = static_cast<float>(acc);
      }
    }
    expect_close(got, want, mag, "gathered");
  }
}

TEST_F(VkOffload, HostImportRoundsToTheAlignmentAndIsCached) {
  vk::Engine* e = vk::engine();
  if (!e->host_import) GTEST_SKIP() << "the device cannot import host memory";
  ASSERT_EQ(e->import_alignment, 4096u);
  vk::release_imports();
  void* page = std::aligned_alloc(4096, 4 * 4096);
  ASSERT_NE(page, nullptr);
  const char* at = static_cast<const char*>(page) + 100;
  const uint64_t before = vk::import_count();
  uint64_t offset = 0;
  const VkBuffer* a = vk::import_host(e, at, 5000, &offset);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(offset, 100u);
  EXPECT_EQ(e->import_cache.count({reinterpret_cast<uintptr_t>(page), 8192}), 1u);
  EXPECT_EQ(vk::import_count(), before + 1);
  uint64_t again = 0;
  EXPECT_EQ(vk::import_host(e, at, 5000, &again), a);
  EXPECT_EQ(again, 100u);
  EXPECT_EQ(vk::import_count(), before + 1);
  // The same base with another size is another range.
  const VkBuffer* b = vk::import_host(e, at, 9000, &offset);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(*b, *a);
  EXPECT_EQ(e->import_cache.count({reinterpret_cast<uintptr_t>(page), 12288}), 1u);
  EXPECT_EQ(vk::import_count(), before + 2);
  // Beyond the storage range: refused before anything is asked of the device.
  EXPECT_EQ(vk::import_host(e, at, uint64_t{e->max_storage_range} + 1, &offset), nullptr);
  {
    vk::ScopedWeightCopies copies;
    EXPECT_EQ(vk::import_host(e, at, 5000, &offset), nullptr);
  }
  // Released before the memory goes back to the heap.
  vk::release_imports();
  EXPECT_TRUE(e->import_cache.empty());
  std::free(page);
}

TEST_F(VkOffload, StagingBuffersGrowByHalfTheRequest) {
  vk::Engine* e = vk::engine();
  vk::HostBuf buf;
  ASSERT_TRUE(vk::host_buffer(e, buf, 1000));
  EXPECT_EQ(buf.capacity, 1500u);
  const VkBuffer first = buf.buffer;
  ASSERT_TRUE(vk::host_buffer(e, buf, 1400));
  EXPECT_EQ(buf.capacity, 1500u);
  EXPECT_EQ(buf.buffer, first);
  EXPECT_EQ(buf.used, 1400u);
  ASSERT_TRUE(vk::host_buffer(e, buf, 1600));
  EXPECT_EQ(buf.capacity, 2400u);
  EXPECT_NE(buf.mapped, nullptr);
  vk::api().vkDestroyBuffer(e->device, buf.buffer, nullptr);
  vk::api().vkFreeMemory(e->device, buf.memory, nullptr);
}

TEST(VkOffloadModules, SpirvValidatorAcceptsBothModules) {
  if (std::system("spirv-val --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no spirv-val";
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  struct Named {
    const char* name;
    vk::Module m;
  };
  for (const Named& n :
       {Named{"qgemm", vk::qgemm_module()}, Named{"qgemm_grouped", vk::qgemm_grouped_module()}}) {
    ASSERT_GT(n.m.bytes, 0u);
    EXPECT_EQ(n.m.words[0], 0x07230203u) << n.name;  // SPIR-V magic
    EXPECT_EQ(n.m.words[1], 0x00010300u) << n.name;  // version 1.3
    const std::filesystem::path file =
        dir / ("vk_module_" + std::to_string(::getpid()) + "_" + n.name + ".spv");
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(n.m.words), static_cast<std::streamsize>(n.m.bytes));
    }
    const std::string cmd = "spirv-val --target-env vulkan1.1 " + file.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << n.name;
    std::filesystem::remove(file);
  }
}

}  // namespace
}  // namespace quon
