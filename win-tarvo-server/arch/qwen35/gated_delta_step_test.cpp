// The gated-delta step's choice of implementation: the selection rows and the switches, the tile
// rule of the blocked kernel and its text, and the forms it picks on the CPU agreeing with the
// kernel, also across segments.
#include "win-tarvo-server/arch/qwen35/gated_delta_step.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win-tarvo-server/backend/gated_delta.h"
#include "win-tarvo-server/backend/gdn_segment.h"
#include "win-tarvo-server/backend/qwen35_gated_delta.h"
#include "win-tarvo-server/backend/testdata/gdn_problem.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen35 {
namespace {

using gdn_test::arrays;
using gdn_test::host;
using gdn_test::make;
using gdn_test::Problem;

// Fixed switch values that count how often each is asked.
struct Fixed {
  // The counters start at zero and are bumped only through the functions that switches() returns,
  // so a test has to use a fresh object for each choice it wants to observe.
  bool ops = false, blocked = false;
  int tile = 16;
  int asked_ops = 0, asked_blocked = 0, asked_tile = 0;
  // Each lambda holds a pointer to this object, so the object must outlive the returned switches.
  // The comma expression counts the call first and then yields the fixed value.
  GdnSwitches switches() {
    return {[this] { return ++asked_ops, ops; }, [this] { return ++asked_blocked, blocked; },
            [this] { return ++asked_tile, tile; }};
  }
};

// Turns the form into text so that a failed row prints a name rather than a number. The switch has
// no default, and the "?" at the end is reached only by a value outside the enumerators.
const char* form_name(GdnForm f) {
  switch (f) {
    case GdnForm::ops_training:
      return "ops_training";
    case GdnForm::ops:
      return "ops";
    case GdnForm::cpu_kernel:
      return "cpu_kernel";
    case GdnForm::gpu_kernel:
      return "gpu_kernel";
    case GdnForm::gpu_blocked:
      return "gpu_blocked";
  }
  return "?";
}

// Each row pairs one set of inputs with the expected form, tile and switches asked. The last
// column matters as much as the form, because it shows that a branch leaves the switches of the
// other branches unread.
TEST(GatedDeltaStep, SelectionTable) {
  struct Row {
    bool training, cpu, ops, blocked;
    int tile_start, Dk, Dv;
    GdnForm form;
    int tile;
    const char* reads;  // which switches were asked: o(ps), b(locked), t(ile)
  };
  using F = GdnForm;
  // Training wins over everything and asks nothing. The CPU asks only for the operation form,
  // while a GPU device ignores that switch and asks the other two, even when blocking is off or
  // the widths rule it out. The rows ending in the plain kernel break one condition each: 512 is
  // too wide for a tile of 8, 8 and 40 are not multiples of 16, 48 is not a multiple of 32, and a
  // zero width is refused.
  const std::vector<Row> rows = {
      {true, true, true, true, 16, 128, 128, F::ops_training, 0, ""},
      {true, false, false, true, 16, 128, 128, F::ops_training, 0, ""},
      {false, true, false, true, 16, 128, 128, F::cpu_kernel, 0, "o"},
      {false, true, true, false, 16, 128, 128, F::ops, 0, "o"},
      {false, false, true, false, 16, 128, 128, F::gpu_kernel, 0, "bt"},
      {false, false, false, true, 16, 128, 128, F::gpu_blocked, 16, "bt"},
      {false, false, false, true, 16, 256, 128, F::gpu_blocked, 8, "bt"},
      {false, false, false, true, 32, 64, 64, F::gpu_blocked, 32, "bt"},
      {false, false, false, true, 32, 128, 64, F::gpu_blocked, 16, "bt"},
      {false, false, false, true, 8, 128, 64, F::gpu_blocked, 8, "bt"},
      {false, false, false, true, 16, 480, 16, F::gpu_blocked, 8, "bt"},
      {false, false, false, true, 16, 512, 128, F::gpu_kernel, 0, "bt"},
      {false, false, false, true, 16, 128, 8, F::gpu_kernel, 0, "bt"},
      {false, false, false, true, 16, 96, 40, F::gpu_kernel, 0, "bt"},
      {false, false, false, true, 16, 48, 16, F::gpu_kernel, 0, "bt"},
      {false, false, false, true, 16, 0, 16, F::gpu_kernel, 0, "bt"},
      {false, false, false, true, 16, 128, 0, F::gpu_kernel, 0, "bt"},
  };
  for (const Row& r : rows) {
    Fixed f;
    f.ops = r.ops, f.blocked = r.blocked, f.tile = r.tile_start;
    const GdnChoice c = gdn_choose(r.training, r.cpu, f.switches(), r.Dk, r.Dv);
    const std::string trace = std::string("training=") + (r.training ? "1" : "0") +
                              " cpu=" + (r.cpu ? "1" : "0") + " Dk=" + std::to_string(r.Dk) +
                              " Dv=" + std::to_string(r.Dv);
    EXPECT_STREQ(form_name(c.form), form_name(r.form)) << trace;
    EXPECT_EQ(c.tile, r.tile) << trace;
    // The letters are joined in the fixed order o, b, t, so this records which switches were
    // asked, not in what order or how many times.
    const std::string reads = std::string(f.asked_ops ? "o" : "") + (f.asked_blocked ? "b" : "") +
                              (f.asked_tile ? "t" : "");
    EXPECT_EQ(reads, r.reads) << trace;
  }
}

TEST(GatedDeltaStep, SwitchRules) {
  EXPECT_FALSE(gdn_ops_from(nullptr));
  // For this switch only presence counts, so even "0" and "no" turn the operation form on, unlike
  // the blocked switch below.
  for (const char* v : {"", "0", "1", "no"}) EXPECT_TRUE(gdn_ops_from(v)) << v;
  struct B {
    const char* value;
    bool on;
  };
  // The value is compared as text and not as a number: "0" is off, but "00" is on.
  for (const B& b : std::vector<B>{
           {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}}) {
    EXPECT_EQ(gdn_blocked_from(b.value), b.on) << (b.value ? b.value : "(unset)");
  }
  struct T {
    const char* value;
    int start;
  };
  // An unlisted size goes to 16 rather than to the nearest valid one, so both 4 and 64 give 16.
  // Leading white space is tolerated, as " 32" shows.
  for (const T& t : std::vector<T>{{nullptr, 16},
                                   {"8", 8},
                                   {"16", 16},
                                   {"32", 32},
                                   {"64", 16},
                                   {"4", 16},
                                   {"0", 16},
                                   {"-8", 16},
                                   {"abc", 16},
                                   {"", 16},
                                   {" 32", 32}}) {
    EXPECT_EQ(gdn_block_t_from(t.value), t.start) << (t.value ? t.value : "(unset)");
  }
}

TEST(GatedDeltaStep, TileRuleAndThreadgroupBytes) {
  // The three sizes agree with tile * (8 * Dk + 168): for instance 16 * (1024 + 168) = 19072. Size
  // therefore grows with both the tile and the key width, and halving the tile halves the bytes.
  EXPECT_EQ(gdn_tile_bytes(16, 128), 19072);
  EXPECT_EQ(gdn_tile_bytes(16, 256), 35456);
  EXPECT_EQ(gdn_tile_bytes(32, 64), 21760);
  struct Row {
    int start, Dk, tile;
  };
  // A start of 32 with Dk 256 is halved twice, to 16 and then to 8, since 16 steps would already
  // take 35456 bytes. With Dk 512 the answer is still 8 although that tile does not fit, so the
  // tile rule alone does not prove that the blocked kernel can run; gdn_blocked_fits has to be
  // asked as well.
  for (const Row& r : std::vector<Row>{{16, 128, 16},
                                       {16, 256, 8},
                                       {32, 64, 32},
                                       {32, 128, 16},
                                       {32, 256, 8},
                                       {8, 64, 8},
                                       {16, 32, 16},
                                       {16, 480, 8},
                                       {16, 512, 8}}) {
    EXPECT_EQ(gdn_blocked_tile(r.start, r.Dk), r.tile) << r.start << " " << r.Dk;
  }
  // The two widths lie on either side of the memory limit for a tile of 8. Both are multiples of
  // 32, so only the size tells them apart.
  EXPECT_TRUE(gdn_blocked_fits(480, 16));
  EXPECT_FALSE(gdn_blocked_fits(512, 16));
}

TEST(GatedDeltaStep, BlockedSourceSubstitutesTheFirstDeclarations) {
  const std::string body = gdn_blocked_metal_body();
  EXPECT_EQ(body, gdn_blocked_metal_lo() + gdn_blocked_metal_hi());
  // Asking for the values that the body already declares must give back the text unchanged.
  EXPECT_EQ(gdn_blocked_source(32, 16), body);
  const std::string s16 = gdn_blocked_source(16, 16);
  EXPECT_NE(s16.find("constexpr int TB = 16;"), std::string::npos);
  EXPECT_EQ(s16.find("constexpr int TB = 32;"), std::string::npos);
  EXPECT_NE(s16.find("constexpr int DB = 16;"), std::string::npos);
  // Both values differ from the declared ones here, so the two substitutions are checked together,
  // along with the declarations staying on adjacent lines.
  const std::string s8 = gdn_blocked_source(8, 4);
  EXPECT_NE(s8.find("constexpr int TB = 8;\nconstexpr int DB = 4;"), std::string::npos);
  // everything else is left as it was
  std::string back = s8;
  // Undoing the two edits must restore the body exactly, which shows that no other text moved. The
  // length 7 is that of "TB = 8;" and of "DB = 4;".
  back.replace(back.find("TB = 8;"), 7, "TB = 32;");
  back.replace(back.find("DB = 4;"), 7, "DB = 16;");
  EXPECT_EQ(back, body);
}

// ADD_FAILURE is reached only if building the function did not throw. The name in the message also
// shows which kernel was being built, and for the blocked one it includes the tile size.
TEST(GatedDeltaStep, KernelFunctionsNeedAMetalDevice) {
  try {
    gated_delta_kernel_fn();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(gated_delta_step)"), std::string::npos) << e.what();
  }
  try {
    gated_delta_blocked_kernel_fn(16);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("(gated_delta_step_blocked_tb16)"), std::string::npos)
        << e.what();
  }
}

// Runs the step under test on a problem. Indices 0 to 5 are q, k, v, g, beta and state, in the
// parameter order of gated_delta_step; g is widened along with q and k, while v and beta stay as
// arrays() made them.
std::vector<mx::array> step(const Problem& p, mx::Dtype dt) {
  std::vector<mx::array> in = arrays(p, dt);
  // q and k reach the step in float32 from the layer
  return gated_delta_step(mx::astype(in[0], mx::float32), mx::astype(in[1], mx::float32), in[2],
                          mx::astype(in[3], mx::float32), in[4], in[5], p.T, dt, p.Dk, p.Dv, p.Hk,
                          p.Hv);
}

// The reference result: it calls the CPU kernel directly, past the choice, with the same casts as
// step() so that the two can be compared bit for bit.
std::vector<mx::array> kernel(const Problem& p, mx::Dtype dt) {
  std::vector<mx::array> in = arrays(p, dt);
  return gated_delta_cpu(mx::astype(in[0], mx::float32), mx::astype(in[1], mx::float32), in[2],
                         mx::astype(in[3], mx::float32), in[4], in[5], p.Hk, p.Hv, dt);
}

// Reads the name of the operation that will produce the array. MLX drops that link once an array
// has been evaluated, so ask before host() or an eval touches it; afterwards the answer would be
// false whatever produced it.
bool from_kernel(const mx::array& state) {
  return state.has_primitive() && std::string(state.primitive().name()) == "GatedDeltaCpu";
}

// Compares raw float bits, so 0.0 and -0.0 differ. Only the element count is checked besides,
// which is why the tests check dtypes separately.
bool same_bits(const mx::array& a, const mx::array& b) {
  const std::vector<float> x = host(a), y = host(b);
  return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * 4) == 0;
}

TEST(GatedDeltaStep, CpuKernelByDefaultAndTheOperationFormWhileTraining) {
  const Problem p = make(5, 2, 4, 16, 8, 3);  // value heads 2j and 2j + 1 read key head j
  std::vector<mx::array> out = step(p, mx::bfloat16);
  EXPECT_TRUE(from_kernel(out[1]));
  EXPECT_EQ(out[0].dtype(), mx::bfloat16);
  EXPECT_EQ(out[1].dtype(), mx::float32);
  const std::vector<mx::array> want = kernel(p, mx::bfloat16);
  EXPECT_TRUE(same_bits(out[0], want[0]));
  EXPECT_TRUE(same_bits(out[1], want[1]));

  // The form is chosen during the call, so the flag is needed only around it. It is cleared
  // straight away because it outlives this test and would steer later steps to the training form.
  arch_train_moe_flag() = true;
  out = step(p, mx::bfloat16);
  arch_train_moe_flag() = false;
  EXPECT_FALSE(from_kernel(out[1]));
  EXPECT_EQ(out[0].dtype(), mx::float32);  // not converted while training
  std::vector<mx::array> in = arrays(p, mx::bfloat16);
  const std::vector<mx::array> ops = gated_delta_step_ops(
      mx::astype(in[0], mx::float32), mx::astype(in[1], mx::float32), in[2],
      mx::astype(in[3], mx::float32), in[4], in[5], p.T, p.Dk, p.Dv, p.Hk, p.Hv);
  EXPECT_TRUE(same_bits(out[0], ops[0]));
  EXPECT_TRUE(same_bits(out[1], ops[1]));
}

// The operation form under QETA_GDN_OPS against the kernel in one call, with the run cut into
// segments of QETA_GDN_SEGMENT = 3 steps (T = 10: 3, 3, 3, 1). Exits 0 when all holds.
int ops_across_segments() {
  // Without this check, a segment length other than 3 would make the run test something else. Each
  // nonzero return value names the check that failed.
  if (gdn_segment_len() != 3) return 2;
  for (mx::Dtype dt : {mx::float32, mx::bfloat16}) {
    const Problem p = make(10, 2, 4, 16, 8, 17);
    std::vector<mx::array> in = arrays(p, dt);
    for (int i : {0, 1, 3}) in[i] = mx::astype(in[i], mx::float32);
    std::vector<int> lengths;
    bool all_ops = true;
    // Called once per segment with that segment's own T. It records the lengths and checks the
    // form and dtype before anything is evaluated, while from_kernel can still tell.
    GdnStepFn fn = [&](const mx::array& q, const mx::array& k, const mx::array& v,
                       const mx::array& g, const mx::array& beta, const mx::array& s, int T) {
      lengths.push_back(T);
      std::vector<mx::array> o =
          gated_delta_step(q, k, v, g, beta, s, T, dt, p.Dk, p.Dv, p.Hk, p.Hv);
      all_ops = all_ops && !from_kernel(o[1]) && o[0].dtype() == dt;
      return std::make_pair(o[0], o[1]);
    };
    auto [y, s] =
        gated_delta_segmented(fn, in[0], in[1], in[2], in[3], in[4], in[5], gdn_segment_len());
    if (lengths != std::vector<int>{3, 3, 3, 1} || !all_ops) return 3;
    const std::vector<mx::array> want = kernel(p, dt);
    const std::vector<float> a = host(y), b = host(want[0]), c = host(s), d = host(want[1]);
    // The tolerance is absolute near zero and relative for large values: at an expected 3, float32
    // may be off by 4e-5 and bfloat16 by 0.08. Outputs in bfloat16 need the wider one because
    // neighbouring values just above 1 are already about 0.008 apart; the state is float32 in both
    // runs and keeps 1e-5.
    const float ytol = dt == mx::float32 ? 1e-5f : 2e-2f;
    for (size_t i = 0; i < a.size(); ++i) {
      if (std::fabs(a[i] - b[i]) > ytol * (1 + std::fabs(b[i]))) return 4;
    }
    for (size_t i = 0; i < c.size(); ++i) {
      if (std::fabs(c[i] - d[i]) > 1e-5f * (1 + std::fabs(d[i]))) return 5;
    }
  }
  // read once: a later change of the variable has no effect
  unsetenv("QETA_GDN_OPS");
  // With the variable gone, a fresh read would select the kernel and give 6; the remembered value
  // keeps the operation form and gives 0.
  return from_kernel(step(make(2, 1, 1, 8, 8), mx::float32)[1]) ? 6 : 0;
}

TEST(GatedDeltaStepDeathTest, OperationFormOnRequestAgreesAcrossSegments) {
  // The threadsafe style starts the test binary anew for the child, so no switch has been read
  // there yet. A plain fork would inherit values already remembered from earlier tests, and the
  // setenv calls would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QETA_GDN_OPS", "", 1);  // empty still counts as present
        setenv("QETA_GDN_SEGMENT", "3", 1);
        std::exit(ops_across_segments());
      },
      testing::ExitedWithCode(0), "");
}

TEST(GatedDeltaStepDeathTest, SwitchIsReadAtTheFirstCpuCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The reverse order of the test above: the first step remembers the variable as unset, so
  // setting it afterwards must not move the second step off the kernel. The initial unsetenv
  // guards against a value inherited from the surrounding environment.
  EXPECT_EXIT(
      {
        unsetenv("QETA_GDN_OPS");
        const Problem p = make(2, 1, 1, 8, 8);
        const bool first = from_kernel(step(p, mx::float32)[1]);
        setenv("QETA_GDN_OPS", "1", 1);
        const bool second = from_kernel(step(p, mx::float32)[1]);
        std::exit(first && second ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quon::qwen35
