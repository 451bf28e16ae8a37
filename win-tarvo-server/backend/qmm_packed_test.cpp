// Routing of the packed products, the host path's conversions and checks, and the GPU switches.
#include "win-tarvo-server/backend/qmm_packed.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/backend/host_compute.h"
#include "win-tarvo-server/backend/lowbit_kernels.h"
#include "win-tarvo-server/backend/qmm_switch.h"

namespace mx = ::tensor;

namespace quon {
namespace {

// The cast makes data<float>() match the element type, and eval() has to come before the read
// because arrays are lazy. The returned vector holds its own copy, so it outlives the array.
std::vector<float> host(mx::array a) {
  a = mx::astype(a, mx::float32);
  a.eval();
  return std::vector<float>(a.data<float>(), a.data<float>() + a.size());
}

// An empty result means that nothing was thrown. Only exceptions derived from std::exception are
// caught; anything else leaves the helper.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The same values twice: as arrays for the call under test, and as plain vectors for kernel(),
// which runs the host kernels on them directly.
struct Packed {
  mx::array x, w, scales, biases;
  std::vector<float> xs, ss, bs;
  std::vector<uint32_t> ws;
};

// x [2, 3, K] and N = 6 rows of random words in either low-bit layout.
Packed make(bool ternary, int K, int G) {
  // The seed depends only on the layout and sizes, so the same arguments give the same data again:
  // make(true, 64, 32) always seeds with 97.
  std::mt19937 rng(K + G + ternary);
  std::normal_distribution<float> nd;
  Packed p{mx::array(0.0f), mx::array(0.0f), mx::array(0.0f), mx::array(0.0f), {}, {}, {}, {}};
  const int N = 6;
  for (int i = 0; i < 6 * K; ++i) p.xs.push_back(nd(rng));
  // A 32-bit word holds 16 ternary codes of two bits or 32 one-bit codes. With K = 128 that is 48
  // words for the six ternary rows and 24 for the one-bit rows.
  for (int i = 0; i < N * K / (ternary ? 16 : 32); ++i) p.ws.push_back(rng());
  // Each row has one scale and one bias per group of G elements, so K = 128 and G = 64 give 2 per
  // row and 12 in all. Ternary data gets biases too, though kernel() leaves them out.
  for (int i = 0; i < N * K / G; ++i) {
    p.ss.push_back(nd(rng));
    p.bs.push_back(nd(rng));
  }
  p.x = mx::array(p.xs, {2, 3, K});
  p.w = mx::array(p.ws, {N, K / (ternary ? 16 : 32)}, mx::uint32);
  p.scales = mx::array(p.ss, {N, K / G});
  p.biases = mx::array(p.bs, {N, K / G});
  return p;
}

// The expected values. The leading dimensions 2 and 3 of x are flattened to six input rows, so the
// 36 outputs lie in the same order as the [2, 3, 6] result of qmm_packed.
std::vector<float> kernel(const Packed& p, bool ternary, int K, int G) {
  std::vector<float> y(6 * 6);
  if (ternary) {
    ternary_qmm_host(y.data(), p.xs.data(), p.ws.data(), p.ss.data(), 6, 6, K, G);
  } else {
    affine1_qmm_host(y.data(), p.xs.data(), p.ws.data(), p.ss.data(), p.bs.data(), 6, 6, K, G);
  }
  return y;
}

// Counts the framework's product calls and can make them fail with a given text.
struct NativeSpy {
  int calls = 0;
  std::string fail_with;
  // The reset clears what an earlier test left behind: once a 1-bit kernel load has failed, later
  // 1-bit calls skip the framework, and the counts would start out wrong.
  NativeSpy() {
    detail::reset_native_b1();
    // The hook captures this, so the spy must stay alive and in place for as long as the hook is
    // installed; the destructor takes it out again.
    detail::set_native_qmm([this](const mx::array& x, const mx::array& w, const mx::array& s,
                                  const mx::array& b, int g, int bits) {
      // Counted ahead of the throw, so failed attempts show up in calls as well.
      ++calls;
      if (!fail_with.empty()) throw std::runtime_error(fail_with);
      return mx::quantized_matmul(x, w, s, b, true, g, bits, "affine");
    });
  }
  ~NativeSpy() {
    detail::set_native_qmm(nullptr);
    detail::reset_native_b1();
  }
};

TEST(QmmRoute, TableRowsWithoutGpuPermission) {
  ASSERT_TRUE(host_only_compute());  // no GPU device on this build
  // The variable asks for the GPU, yet host-only compute is checked first in qmm_use_metal and
  // wins, so every row below takes the host route.
  testkit::ScopedEnv metal("QETA_USE_METAL", "1");
  EXPECT_FALSE(qmm_use_metal());
  NativeSpy spy;
  const int K = 128, G = 64;
  // bits outside 1..8, ternary or not: the host dispatcher refuses.
  for (int bits : {0, 9}) {
    for (bool ternary : {false, true}) {
      Packed p = make(ternary, K, G);
      EXPECT_EQ(error_of([&] { qmm_packed(p.x, p.w, p.scales, p.biases, G, bits, ternary); }),
                "qmm_dispatch: unsupported bits/ternary");
    }
  }
  EXPECT_EQ(spy.calls, 0);
  // ternary 2 bits: the host ternary kernel; ternary 4 bits: refused.
  Packed t = make(true, K, G);
  mx::array yt = qmm_packed(t.x, t.w, t.scales, std::nullopt, G, 2, true);
  EXPECT_EQ(yt.shape(), (mx::Shape{2, 3, 6}));
  // Exact equality is right here, since both sides come from the same kernel on the same float32
  // inputs.
  EXPECT_EQ(host(yt), kernel(t, true, K, G));
  EXPECT_EQ(error_of([&] { qmm_packed(t.x, t.w, t.scales, std::nullopt, G, 4, true); }),
            "qmm_dispatch: unsupported bits/ternary");
  EXPECT_EQ(spy.calls, 0);
  // affine 2..8 bits: the framework's product, zero biases when none are given.
  std::vector<mx::array> q = mx::quantize(mx::reshape(t.x, {6, K}), G, 4);
  mx::array y4 = qmm_packed(t.x, q[0], q[1], std::nullopt, G, 4, false);
  EXPECT_EQ(spy.calls, 1);
  // The expected product calls the framework directly, not through the hook, so it does not add to
  // spy.calls.
  EXPECT_EQ(host(y4), host(mx::quantized_matmul(t.x, q[0], q[1], mx::zeros_like(q[1]), true, G, 4,
                                                "affine")));
  // affine 1 bit: the framework's product while it serves them.
  Packed a = make(false, K, G);
  mx::array y1 = qmm_packed(a.x, a.w, a.scales, a.biases, G, 1, false);
  EXPECT_EQ(spy.calls, 2);
  const std::vector<float> want = kernel(a, false, K, G), got = host(y1);
  // Two different implementations are compared here, so rounding may differ and a tolerance
  // replaces equality.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3);
}

TEST(QmmRoute, OneBitKernelLoadFailureFallsBackInTheSameCallAndStaysOff) {
  NativeSpy spy;
  const int K = 64, G = 32;
  Packed a = make(false, K, G);
  // RoutingTableRows gets its fallback from the words "Unable to load kernel" alone, so the prefix
  // and the kernel name are not needed for it.
  spy.fail_with = "[metal] Unable to load kernel affine_qmv_1";
  // Matching the host kernel exactly, together with a count of one, shows that the failed
  // framework call and the fallback happen inside this single call.
  EXPECT_EQ(host(qmm_packed(a.x, a.w, a.scales, a.biases, G, 1, false)), kernel(a, false, K, G));
  EXPECT_EQ(spy.calls, 1);
  EXPECT_EQ(host(qmm_packed(a.x, a.w, a.scales, a.biases, G, 1, false)), kernel(a, false, K, G));
  EXPECT_EQ(spy.calls, 1);  // later 1-bit calls skip the framework
  // 4-bit calls still go to it, and its errors reach the caller, that text included.
  std::vector<mx::array> q = mx::quantize(mx::reshape(a.x, {6, K}), G, 4);
  EXPECT_EQ(error_of([&] { qmm_packed(a.x, q[0], q[1], q[2], G, 4, false); }), spy.fail_with);
  EXPECT_EQ(spy.calls, 2);
  spy.fail_with.clear();
  // Unlike the 1-bit failure, a 4-bit failure is not remembered: the next call goes to the
  // framework again and succeeds.
  EXPECT_EQ(qmm_packed(a.x, q[0], q[1], q[2], G, 4, false).shape(), (mx::Shape{2, 3, 6}));
}

TEST(QmmRoute, OtherNativeFailuresReachTheCaller) {
  NativeSpy spy;
  Packed a = make(false, 64, 32);
  // This text does not speak of a kernel that failed to load, so it must not trigger the fallback,
  // which would hide a real error in the arguments.
  spy.fail_with = "quantized_matmul: shape mismatch";
  EXPECT_EQ(error_of([&] { qmm_packed(a.x, a.w, a.scales, a.biases, 32, 1, false); }),
            spy.fail_with);
  spy.fail_with.clear();
  // 2 * 3 * 6 = 36 values, so the call after the error gives a complete result.
  EXPECT_EQ(host(qmm_packed(a.x, a.w, a.scales, a.biases, 32, 1, false)).size(), 36u);
  EXPECT_EQ(spy.calls, 2);  // the framework is still tried for 1 bit
}

TEST(QmmCpu, ElementTypeDevicesAndAccounting) {
  const int K = 64, G = 32;
  Packed t = make(true, K, G);
  mx::array xb = mx::astype(t.x, mx::bfloat16);
  const mx::Stream before = mx::default_stream(mx::default_device());
  const mx::Stream other = mx::new_stream(mx::Device::cpu);
  // A fresh stream is made the default so that the checks below can tell whether qmm_cpu puts back
  // the caller's stream or merely some standard one.
  mx::set_default_stream(other);
  // The begin and end calls bracket this one product, so the counters read below cover nothing
  // else; each expects a single evaluation.
  eval_token_begin();
  mx::array y = qmm_cpu(xb, t.w, mx::astype(t.scales, mx::bfloat16), std::nullopt, G, 2, true);
  eval_token_end();
  EXPECT_EQ(mx::default_stream(mx::default_device()), other);
  EXPECT_EQ(y.dtype(), mx::bfloat16);
  EXPECT_EQ(eval_reason_last(0), 1);
  EXPECT_EQ(eval_reason_last_cpu(), 1);
  // Same numbers as the kernel on the bfloat16-rounded inputs, rounded once more.
  Packed r = t;
  r.xs = host(xb);
  r.ss = host(mx::astype(t.scales, mx::bfloat16));
  // host() widens bfloat16 back to float32 without loss, so the final comparison can be exact.
  const std::vector<float> want =
      host(mx::astype(mx::array(kernel(r, true, K, G), {6, 6}), mx::bfloat16));
  EXPECT_EQ(host(y), want);
  // Restored on an error too.
  EXPECT_NE(error_of([&] { qmm_cpu(xb, t.w, t.scales, std::nullopt, 48, 2, true); }), "");
  EXPECT_EQ(mx::default_stream(mx::default_device()), other);
  // The default stream is process-wide, so later tests need the original one back.
  mx::set_default_stream(before);
}

TEST(QmmCpu, ShapesThatDisagreeWithKAreRefusedBeforeTheKernel) {
  const int K = 128;
  Packed a = make(false, K, 64);
  Packed t = make(true, K, 64);
  // Only the start of the message is compared: rfind with position 0 can match nowhere but at the
  // front, so further text may follow the prefix.
  struct Row {
    const char* what;
    std::function<mx::array()> call;
    const char* starts;
  };
  // With K = 128 a one-bit row takes 128 / 32 = 4 words and a ternary row 128 / 16 = 8, so
  // swapping the two weight arrays gives both width errors. Groups of 64 make two scales and two
  // biases per row.
  const std::vector<Row> rows = {
      {"packed width", [&] { return qmm_cpu(a.x, t.w, a.scales, a.biases, 64, 1, false); },
       "qmm_cpu: w is [6, 8], expected [N, 4]"},
      {"ternary width", [&] { return qmm_cpu(t.x, a.w, t.scales, std::nullopt, 64, 2, true); },
       "qmm_cpu: w is [6, 4], expected [N, 8]"},
      {"scales",
       [&] {
         return qmm_cpu(a.x, a.w, mx::ones({6, 4}), a.biases, 64, 1, false);
       },
       "qmm_cpu: scales is [6, 4], expected [6, 2]"},
      {"biases",
       [&] {
         return qmm_cpu(a.x, a.w, a.scales, mx::ones({5, 2}), 64, 1, false);
       },
       "qmm_cpu: biases is [5, 2], expected [6, 2]"},
      {"zero group", [&] { return qmm_cpu(a.x, a.w, a.scales, a.biases, 0, 1, false); },
       "qmm_cpu: group size 0 is not a positive multiple of 32"},
      {"group 16 for 1 bit", [&] { return qmm_cpu(a.x, a.w, a.scales, a.biases, 16, 1, false); },
       "qmm_cpu: group size 16 is not a positive multiple of 32"},
      {"group not dividing K", [&] { return qmm_cpu(a.x, a.w, a.scales, a.biases, 96, 1, false); },
       "qmm_cpu: group size 96 does not divide K = 128"},
      {"K not whole words",
       [&] {
         // Groups of 32 do not divide 40 either, and w has the wrong width for it. The expected
         // text therefore also pins down that the whole-word check on K comes first.
         return qmm_cpu(mx::zeros({1, 40}), a.w, a.scales, a.biases, 32, 1, false);
       },
       "qmm_cpu: K = 40 is not a multiple of 32"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(error_of([&] { r.call(); }).rfind(r.starts, 0), 0u)
        << r.what << ": " << error_of([&] { r.call(); });
  }
  // A scalar has no last dimension to take K from, so the error is the array library's own and
  // lacks the qmm_cpu prefix.
  EXPECT_EQ(error_of([&] { qmm_cpu(mx::array(1.0f), a.w, a.scales, a.biases, 64, 1, false); }),
            "SmallVector out of range.");
}

// The clock is installed as a plain function pointer, so its time has to live outside the
// function. The tests move it by hand, in milliseconds.
int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

TEST(GpuAroundFlag, FirstWordDecidesAndTheFileIsReadAtMostEvery250ms) {
  testkit::TempDir dir;
  const std::string path = (dir.path() / "flag").string();
  testkit::ScopedEnv env("QETA_GPU_AROUND_FLAG", path.c_str());
  detail::set_flag_clock(&fake_clock);
  // A verdict cached by an earlier test must not answer the first row.
  detail::reset_flag_state();
  g_now = 1000;
  struct Row {
    const char* content;  // nullptr: no file
    bool cpu;
  };
  // Leading blanks are skipped, then the first word must be exactly "cpu" or "0". Case counts, and
  // so does the whole word: "CPU" and "cpux" leave the GPU allowed, as do an empty and a missing
  // file.
  const std::vector<Row> rows = {{"cpu", true},  {"  cpu\n", true}, {"\t0 trailing", true},
                                 {"CPU", false}, {"1", false},      {"gpu", false},
                                 {"", false},    {"cpux", false},   {nullptr, false}};
  for (const Row& r : rows) {
    std::filesystem::remove(path);
    if (r.content != nullptr) testkit::write_file(path, r.content);
    // A full 250 ms passes before each row; with less, the row would get the verdict of the row
    // before it.
    g_now += 250;
    EXPECT_EQ(gpu_around_cpu_qmm(), r.cpu) << (r.content ? r.content : "(no file)");
  }
  // Two calls 100 ms apart read the file once; the second keeps the first verdict.
  testkit::write_file(path, "cpu");
  g_now += 1000;
  // The rows above have already caused readings, so the checks below count from this baseline.
  const int64_t reads = detail::flag_reads();
  EXPECT_TRUE(gpu_around_cpu_qmm());
  testkit::write_file(path, "gpu");
  g_now += 100;
  EXPECT_TRUE(gpu_around_cpu_qmm());
  EXPECT_EQ(detail::flag_reads(), reads + 1);
  g_now += 150;  // 250 ms after the reading
  EXPECT_FALSE(gpu_around_cpu_qmm());
  EXPECT_EQ(detail::flag_reads(), reads + 2);
  detail::set_flag_clock(nullptr);
  detail::reset_flag_state();
}

TEST(GpuAroundFlag, DefaultPathIsUnderHome) {
  // An empty variable counts as unset.
  testkit::ScopedEnv env("QETA_GPU_AROUND_FLAG", "");
  EXPECT_EQ(flag_path(), std::string(std::getenv("HOME")) + "/.config/mlx-tarvo/gpu-around.flag");
  testkit::ScopedEnv set("QETA_GPU_AROUND_FLAG", "/x/flag");
  EXPECT_EQ(flag_path(), "/x/flag");
}

}  // namespace
}  // namespace quon

namespace quon {
namespace {

// The GPU rows on a build without a GPU: the verdict stood in for, and the runners' errors
// showing which executor was chosen.
class GpuPermitted : public testing::Test {
 protected:
  void SetUp() override {
    // 0 stands for "a GPU may be used" and 1 for host-only compute; TearDown's -1 ends the
    // override.
    detail::set_host_only_override(0);
    detail::set_flag_clock(&fake_clock);
    detail::reset_flag_state();
    g_now = 100000;
  }
  void TearDown() override {
    detail::set_host_only_override(-1);
    detail::set_flag_clock(nullptr);
    detail::reset_flag_state();
    qmm_set_use_metal(false);
  }
  // A path without a file, so that a real flag file under the home directory cannot keep products
  // off the GPU during these tests. As a member it is in place before SetUp runs.
  testkit::ScopedEnv flag_{"QETA_GPU_AROUND_FLAG", "/nonexistent/flag"};
};

TEST_F(GpuPermitted, UseMetalSwitchCases) {
  struct Row {
    const char* env;  // QETA_USE_METAL, nullptr unset
    bool configured;
    bool want;
  };
  // The variable can only switch the GPU on: "0" and an empty value fall through to the configured
  // setting instead of turning it off. The comparison is with "0" exactly, so "00", "false" and
  // "no" all switch it on.
  for (const Row& r : std::vector<Row>{{nullptr, false, false},
                                       {nullptr, true, true},
                                       {"0", false, false},
                                       {"0", true, true},
                                       {"", false, false},
                                       {"00", false, true},
                                       {"false", false, true},
                                       {"no", false, true},
                                       {"1", false, true}}) {
    testkit::ScopedEnv env("QETA_USE_METAL", r.env);
    qmm_set_use_metal(r.configured);
    g_now += 300;
    EXPECT_EQ(qmm_use_metal(), r.want) << (r.env ? r.env : "(unset)") << " " << r.configured;
  }
  // Host-only compute and the flag file both win over the switch.
  testkit::ScopedEnv env("QETA_USE_METAL", "1");
  detail::set_host_only_override(1);
  EXPECT_FALSE(qmm_use_metal());
  detail::set_host_only_override(0);
  testkit::TempDir dir;
  const std::string path = (dir.path() / "flag").string();
  testkit::write_file(path, "cpu\n");
  testkit::ScopedEnv flag("QETA_GPU_AROUND_FLAG", path.c_str());
  // Moves past the 250 ms window, so the new flag file is read instead of the verdict cached for
  // the missing one.
  g_now += 300;
  EXPECT_FALSE(qmm_use_metal());
}

// The activation setting of the quantised products follows QETA_INT8_ACTIVATIONS at start-up,
// and a start-up without it puts the exact setting back.
TEST(Int8Setting, DeviceStartUpTakesTheVariable) {
  struct Row {
    const char* env;  // nullptr unset
    bool want;
  };
  for (const Row& r : std::vector<Row>{{nullptr, false},
                                       {"", false},
                                       {"0", false},
                                       {"1", true},
                                       {"true", true},
                                       {"yes", true}}) {
    testkit::ScopedEnv env("QETA_INT8_ACTIVATIONS", r.env);
    EXPECT_EQ(int8_activations_requested(), r.want) << (r.env ? r.env : "(unset)");
    device_startup();
    // The setter returns the setting it replaces, so this one call both reads what device_startup
    // chose and puts the exact setting back.
    EXPECT_EQ(::tensor::set_qmm_int8_activations(false), r.want) << (r.env ? r.env : "(unset)");
  }
  ::tensor::enable_compile();
}

TEST_F(GpuPermitted, RoutingTableRows) {
  testkit::ScopedEnv env("QETA_USE_METAL", "1");
  NativeSpy spy;
  const int K = 64, G = 32;
  Packed t = make(true, K, G), a = make(false, K, G);
  // ternary: the GPU ternary kernel whatever bits and biases say
  for (int bits : {2, 4, 0}) {
    EXPECT_EQ(error_of([&] { qmm_packed(t.x, t.w, t.scales, t.biases, G, bits, true); }),
              "qmm_metal_run_ternary: Metal JIT unavailable");
  }
  // affine bits outside 1..8: the host path, refused there
  EXPECT_EQ(error_of([&] { qmm_packed(a.x, a.w, a.scales, a.biases, G, 9, false); }),
            "qmm_dispatch: unsupported bits/ternary");
  // affine 1 bit: the framework first; once it cannot load its kernel, the GPU 1-bit kernel
  EXPECT_EQ(qmm_packed(a.x, a.w, a.scales, a.biases, G, 1, false).shape(), (mx::Shape{2, 3, 6}));
  EXPECT_EQ(spy.calls, 1);
  spy.fail_with = "Unable to load kernel";
  EXPECT_EQ(error_of([&] { qmm_packed(a.x, a.w, a.scales, a.biases, G, 1, false); }),
            "qmm_metal_run: Metal JIT unavailable");
  EXPECT_EQ(spy.calls, 2);
  // The load failure is remembered, so this call goes straight to the GPU runner and the spy count
  // stays at 2. Leaving out the biases does not change the route.
  EXPECT_EQ(error_of([&] { qmm_packed(a.x, a.w, a.scales, std::nullopt, G, 1, false); }),
            "qmm_metal_run: Metal JIT unavailable");
  EXPECT_EQ(spy.calls, 2);
}

}  // namespace
}  // namespace quon
