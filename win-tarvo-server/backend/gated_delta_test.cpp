// The CPU gated-delta kernel: bit for bit against its plain loop inline and on the pool, within
// float tolerance against numpy and the array-operation form, and its shape checks.
#include "win-tarvo-server/backend/gated_delta.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tensor/thread_pool.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/backend/qwen35_gated_delta.h"
#include "win-tarvo-server/backend/testdata/gdn_problem.h"

namespace mx = ::tensor;

namespace quon {
namespace {

using gdn_test::arrays;
using gdn_test::host;
using gdn_test::make;
using gdn_test::Problem;

// Adds the eight lanes as a fixed tree: 0+4, 1+5, 2+6 and 3+7 first, then (a + c) + (b + d). Float
// addition is not associative, so this grouping is part of what the bit comparisons check; a
// left-to-right sum could round to other bits.
float pairwise(const float* l) {
  const float a = l[0] + l[4], b = l[1] + l[5], c = l[2] + l[6], d = l[3] + l[7];
  return (a + c) + (b + d);
}

// Lane i % 8 for the whole octets, the pairwise total, then the rest in order.
float dot(const float* a, const float* b, int n) {
  // The largest multiple of 8 not above n. For n = 13 it is 8: elements 0 to 7 go through the
  // lanes and 8 to 12 are folded into the total one at a time. For n = 0 both loops are skipped
  // and the result is 0.
  const int n8 = n - n % 8;
  float lanes[8] = {};
  // The fused form rounds once per element. A separate multiply and add would round twice and
  // could change the last bit.
  for (int i = 0; i < n8; ++i) lanes[i % 8] = std::fma(a[i], b[i], lanes[i % 8]);
  float total = pairwise(lanes);
  for (int i = n8; i < n; ++i) total = std::fma(a[i], b[i], total);
  return total;
}

// The recurrence as its formulas read, with the kernel's order of the Dk sums.
void plain(const Problem& p, std::vector<float>& y, std::vector<float>& S) {
  // The cast comes first so that the whole product is computed in size_t rather than int.
  y.assign(static_cast<size_t>(p.T) * p.Hv * p.Dv, 0.0f);
  S = p.state;
  // G value heads share one key head. With Hv = 4 and Hk = 2, G is 2: value heads 0 and 1 read key
  // head 0, and heads 2 and 3 read key head 1.
  const int G = p.Hv / p.Hk;
  // Each head owns its own Dv x Dk block of S, so the order of the heads does not affect the
  // result. The time steps inside a head must run in order, because each one starts from the state
  // the previous one left.
  for (int h = 0; h < p.Hv; ++h) {
    for (int t = 0; t < p.T; ++t) {
      const float* k = p.k.data() + (t * p.Hk + h / G) * p.Dk;
      const float* q = p.q.data() + (t * p.Hk + h / G) * p.Dk;
      const float gamma = p.g[t * p.Hv + h], beta = p.beta[t * p.Hv + h];
      for (int j = 0; j < p.Dv; ++j) {
        float* row = S.data() + (static_cast<size_t>(h) * p.Dv + j) * p.Dk;
        // The decay comes before the dot product, so delta is measured against the decayed row.
        // The read-out with q comes last and therefore already sees this step's write.
        for (int i = 0; i < p.Dk; ++i) row[i] = row[i] * gamma;
        const float delta = (p.v[(t * p.Hv + h) * p.Dv + j] - dot(row, k, p.Dk)) * beta;
        for (int i = 0; i < p.Dk; ++i) row[i] = std::fma(delta, k[i], row[i]);
        y[(t * p.Hv + h) * p.Dv + j] = dot(row, q, p.Dk);
      }
    }
  }
}

// Returns y at index 0 and the new state at index 1. The dtype applies both to the inputs and to
// the requested y.
std::vector<mx::array> run(const Problem& p, mx::Dtype dt = mx::float32) {
  std::vector<mx::array> in = arrays(p, dt);
  return gated_delta_cpu(in[0], in[1], in[2], in[3], in[4], in[5], p.Hk, p.Hv, dt);
}

// Compares bytes instead of values: 0.0f and -0.0f count as different, and a NaN matches an
// identical NaN, neither of which holds for ==. The size test comes first so that memcmp stays
// within both buffers.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(GatedDeltaCpu, EqualsItsPlainLoopBitForBitInlineAndOnThePool) {
  // The field pooled says whether the kernel's own job counter must rise by one. The count that
  // decides is T·Dk·Dv: the first two cases have 7·13·5 = 455 and 1·128·64 = 8192, far below the
  // limit that the last two straddle.
  struct Case {
    int T, Hk, Hv, Dk, Dv;
    bool pooled;
  };
  // 1023·41·25 = 1,048,575 runs on the framework's pool; 1024·32·32 = 1,048,576 on the
  // kernel's. A decode step's heads (T = 1) are shared out over the framework's threads, at
  // any count with the same bits.
  for (const Case& c : std::vector<Case>{{7, 2, 4, 13, 5, false},
                                         {1, 4, 32, 128, 64, false},
                                         {1023, 1, 2, 41, 25, false},
                                         {1024, 1, 2, 32, 32, true}}) {
    // The plain loop does not depend on the thread count, so matching it at 1, 3 and 8 threads
    // also shows that the three settings agree with each other.
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE("T=" + std::to_string(c.T) + " Dk=" + std::to_string(c.Dk) + " threads " +
                   std::to_string(threads));
      mx::detail::set_thread_count(threads);
      Problem p = make(c.T, c.Hk, c.Hv, c.Dk, c.Dv);
      // The counter accumulates over the process, so only the difference across this one run means
      // anything.
      const int64_t pooled = detail::gdn_pooled_jobs();
      std::vector<mx::array> out = run(p);
      std::vector<float> y, S;
      plain(p, y, S);
      EXPECT_TRUE(same_bits(host(out[0]), y));
      EXPECT_TRUE(same_bits(host(out[1]), S));
      // Exactly one job is expected in the large case at every thread count, 1 included, and none
      // in the others.
      EXPECT_EQ(detail::gdn_pooled_jobs() - pooled, c.pooled ? 1 : 0);
    }
  }
  // The thread count is shared by the whole process; without this call the tests that follow would
  // inherit the 8 of the last pass.
  mx::detail::set_thread_count(0);
}

TEST(GatedDeltaCpu, AgreesWithNumpyAndTheArrayOperationForm) {
  for (mx::Dtype dt : {mx::float32, mx::bfloat16}) {
    SCOPED_TRACE(dt == mx::float32 ? "float32" : "bfloat16");
    // Hv = 2·Hk; inputs rounded to dt first so that every form sees the same numbers.
    Problem p = make(9, 2, 4, 16, 8, 11);
    std::vector<mx::array> in = arrays(p, dt);
    // p itself is overwritten because both put() and the later arrays(p) read from it. Otherwise
    // the bfloat16 pass would compare the kernel with results from unrounded inputs.
    p.q = host(in[0]), p.k = host(in[1]), p.v = host(in[2]), p.g = host(in[3]);
    p.beta = host(in[4]);
    std::vector<mx::array> out =
        gated_delta_cpu(in[0], in[1], in[2], in[3], in[4], in[5], p.Hk, p.Hv, dt);
    EXPECT_EQ(out[0].dtype(), dt);
    // Only y takes the requested dtype. The state comes back as float32 even for bfloat16 inputs,
    // so carrying it from call to call does not round it to 16 bits.
    EXPECT_EQ(out[1].dtype(), mx::float32);
    EXPECT_EQ(out[0].shape(), (mx::Shape{1, 9, 4, 8}));
    const std::vector<float> y = host(out[0]), S = host(out[1]);
    // numpy, in float64 over the same inputs
    testkit::TempDir dir;
    // Writes raw float32 values without a header, 4 bytes each. The stream closes when the lambda
    // returns, so each file is complete before the script starts.
    auto put = [&](const char* name, const std::vector<float>& v) {
      std::ofstream f(dir.path() / (std::string(name) + ".f32"), std::ios::binary);
      f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
    };
    put("q", p.q), put("k", p.k), put("v", p.v), put("g", p.g), put("beta", p.beta);
    put("state", p.state);
    // The files carry no shapes, so the trailing numbers have to repeat those given to make above,
    // in the same order: T, Hk, Hv, Dk, Dv.
    const std::string cmd =
        "/usr/bin/python3 " +
        (testkit::source_dir() / "win-tarvo-server/backend/testdata/gdn_reference.py").string() +
        " " + dir.path().string() + " 9 2 4 16 8";
    // An ASSERT, because after a failed script there may be no output files for get() to read.
    ASSERT_EQ(0, std::system(cmd.c_str()));
    // Unlike put, this takes the full file name with its extension. The length comes from the
    // kernel's own output, so the two can be compared index by index.
    auto get = [&](const char* name, size_t n) {
      std::vector<float> v(n);
      std::ifstream f(dir.path() / name, std::ios::binary);
      f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * 4));
      return v;
    };
    const std::vector<float> ny = get("y.f32", y.size()), ns = get("state_out.f32", S.size());
    // y in bfloat16 has 8 significant bits, so rounding alone can move it by about 1/256 = 0.004
    // of its value, and 1e-4 would be too tight. The state stays float32 and keeps 1e-4 in both
    // passes.
    const float ytol = dt == mx::float32 ? 1e-4f : 2e-2f;
    // The bound is absolute near zero and relative for large values: with ytol = 1e-4, a reference
    // of 0 allows 1e-4 and a reference of 9 allows 1e-3.
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], ny[i], ytol * (1 + std::fabs(ny[i])));
    for (size_t i = 0; i < S.size(); ++i) EXPECT_NEAR(S[i], ns[i], 1e-4f * (1 + std::fabs(ns[i])));
    // the array-operation form, in float32
    std::vector<mx::array> f = arrays(p);
    // The trailing sizes are in another order than make's: T, Dk, Dv, Hk, Hv.
    std::vector<mx::array> ops =
        qwen35::gated_delta_step_ops(f[0], f[1], f[2], f[3], f[4], f[5], 9, 16, 8, 2, 4);
    const std::vector<float> oy = host(ops[0]), os = host(ops[1]);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], oy[i], ytol * (1 + std::fabs(oy[i])));
    for (size_t i = 0; i < S.size(); ++i) EXPECT_NEAR(S[i], os[i], 1e-4f * (1 + std::fabs(os[i])));
  }
}

// Inputs of a 16-bit dtype, or laid out as views (a transposed copy read back through a
// transpose, the first half of a wider array), give the bits of the same values passed as
// contiguous f32: the kernel converts and gathers them itself.
TEST(GatedDeltaCpu, ConvertsAndGathersItsInputsAsContiguousF32Would) {
  struct Case {
    int T, Hk, Hv, Dk, Dv;
  };
  // The cases mix single steps with longer runs, and Dk values that are whole octets with 9 and
  // 33, which leave one element after the last octet.
  const std::vector<Case> cases = {
      {1, 2, 4, 16, 8}, {3, 1, 2, 9, 5}, {1, 4, 8, 128, 32}, {2, 2, 2, 33, 7}};
  // Shape and values stay those of a, but the memory is in swapped order: the inner swap is made
  // contiguous and the outer one only views it, so neighbours along the last dimension are no
  // longer adjacent.
  auto transposed = [](const mx::array& a) {
    return mx::swapaxes(mx::contiguous(mx::swapaxes(a, -1, -2)), -1, -2);
  };
  // Doubles the last dimension and slices the first half back. Each row is adjacent in memory but
  // the rows are spaced twice as far apart: a last dimension of 16 has its rows 32 elements apart.
  auto half = [](const mx::array& a) {
    mx::Shape stop = a.shape();
    const mx::array wide = mx::concatenate({a, a}, a.ndim() - 1);
    return mx::slice(wide, mx::Shape(static_cast<size_t>(a.ndim()), 0), stop);
  };
  auto flat = [](const mx::array& a) { return host(mx::contiguous(a)); };
  int checked = 0;
  for (const Case& c : cases) {
    const Problem p = make(c.T, c.Hk, c.Hv, c.Dk, c.Dv, 11);
    for (mx::Dtype dt : {mx::float32, mx::bfloat16, mx::float16}) {
      const std::vector<mx::array> in = arrays(p, dt);
      std::vector<mx::array> f32;
      for (const mx::array& a : in) f32.push_back(mx::contiguous(mx::astype(a, mx::float32)));
      // The reference starts from values already rounded to dt, so that rounding is on both sides
      // and only the kernel's converting and gathering can differ. Asking for y in float32 on both
      // sides keeps an output rounding from hiding a difference.
      const std::vector<mx::array> want =
          gated_delta_cpu(f32[0], f32[1], f32[2], f32[3], f32[4], f32[5], p.Hk, p.Hv, mx::float32);
      for (int layout = 0; layout < 3; ++layout) {
        SCOPED_TRACE("T " + std::to_string(c.T) + " Dk " + std::to_string(c.Dk) + " dtype size " +
                     std::to_string(dt.size) + " layout " + std::to_string(layout));
        std::vector<mx::array> x;
        for (size_t i = 0; i < in.size(); ++i) {
          // the state stays f32, as the model keeps it
          const mx::array a = i == 5 ? f32[5] : in[i];
          x.push_back(layout == 0 ? a : layout == 1 ? transposed(a) : half(a));
        }
        const std::vector<mx::array> got =
            gated_delta_cpu(x[0], x[1], x[2], x[3], x[4], x[5], p.Hk, p.Hv, mx::float32);
        EXPECT_TRUE(same_bits(flat(got[0]), flat(want[0])));
        EXPECT_TRUE(same_bits(flat(got[1]), flat(want[1])));
        ++checked;
      }
    }
  }
  // Four cases, three dtypes and three layouts make 36 comparisons; the count guards against a
  // loop that silently runs fewer.
  EXPECT_EQ(checked, 4 * 3 * 3);
}

TEST(GatedDeltaCpu, EmptyTimeAndEmptyKeys) {
  // With no time steps y is empty and the state must come back bit for bit.
  Problem p = make(0, 1, 2, 8, 4);
  std::vector<mx::array> out = run(p);
  EXPECT_EQ(out[0].shape(), (mx::Shape{1, 0, 2, 4}));
  EXPECT_TRUE(same_bits(host(out[1]), p.state));
  // With Dk = 0 every dot product is an empty sum, so y is all zeros: 3 steps · 2 heads · 4
  // channels = 24 values. The new state has no elements, but keeps its four dimensions.
  Problem z = make(3, 1, 2, 0, 4);
  out = run(z);
  EXPECT_EQ(host(out[0]), std::vector<float>(24, 0.0f));
  EXPECT_EQ(out[1].shape(), (mx::Shape{1, 2, 4, 0}));
}

TEST(GatedDeltaCpu, ShapesAreCheckedWhenTheNodeIsBuilt) {
  Problem p = make(3, 2, 4, 8, 4);
  std::vector<mx::array> a = arrays(p);
  // Returns the message of the std::invalid_argument, or an empty string when the call was
  // accepted. Nothing is evaluated here, so the throw has to come from the call that builds the
  // node. An exception of another type escapes and fails the test.
  auto err = [&](std::vector<mx::array> in, int Hk, int Hv) -> std::string {
    try {
      gated_delta_cpu(in[0], in[1], in[2], in[3], in[4], in[5], Hk, Hv, mx::float32);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  // Works on a copy of the valid inputs, so each row has exactly one wrong array.
  auto with = [&](int i, mx::array x) {
    std::vector<mx::array> in = a;
    in[i] = x;
    return in;
  };
  struct Row {
    std::vector<mx::array> in;
    int Hk, Hv;
    const char* starts;
  };
  // For T = 3, Hk = 2, Hv = 4, Dk = 8, Dv = 4 the accepted shapes are q and k [1, 3, 2, 8], v [1,
  // 3, 4, 4], g and beta [1, 3, 4], state [1, 4, 4, 8]. The first three rows keep these and vary
  // the head counts; the others replace one array.
  const std::vector<Row> rows = {
      {a, 0, 4, "gated_delta_cpu: value heads (4) must be a positive multiple of key heads (0)"},
      {a, 3, 4, "gated_delta_cpu: value heads (4) must be a positive multiple of key heads (3)"},
      {a, 2, 0, "gated_delta_cpu: value heads (0)"},
      {with(1, mx::zeros({1, 3, 2, 7})), 2, 4, "gated_delta_cpu: k is [1, 3, 2, 7]"},
      {with(2, mx::zeros({1, 2, 4, 4})), 2, 4, "gated_delta_cpu: v is [1, 2, 4, 4]"},
      {with(3, mx::zeros({1, 3, 2})), 2, 4, "gated_delta_cpu: g is [1, 3, 2]"},
      {with(4, mx::zeros({1, 4, 4})), 2, 4, "gated_delta_cpu: beta is [1, 4, 4]"},
      {with(5, mx::zeros({1, 4, 8, 4})), 2, 4, "gated_delta_cpu: state is [1, 4, 8, 4]"},
      {with(0, mx::zeros({2, 3, 2, 8})), 2, 4, "gated_delta_cpu: q is [2, 3, 2, 8]"},
      {with(0, mx::zeros({3, 2, 8})), 2, 4, "gated_delta_cpu: q is [3, 2, 8]"},
  };
  for (const Row& r : rows) {
    const std::string e = err(r.in, r.Hk, r.Hv);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // message may go on after the prefix, and an empty one fails every row.
    EXPECT_EQ(e.rfind(r.starts, 0), 0u) << e;
  }
}

TEST(GatedDeltaCpu, PrimitiveIdentityAndGpuRefusal) {
  // c and d each differ from a in one argument, so an equivalence that ignored either argument
  // would fail here.
  cpu::GatedDeltaCpu a(2, 4), b(2, 4), c(2, 8), d(1, 4);
  EXPECT_TRUE(a.is_equivalent(b));
  EXPECT_FALSE(a.is_equivalent(c));
  EXPECT_FALSE(a.is_equivalent(d));
  EXPECT_STREQ(a.name(), "GatedDeltaCpu");
  std::vector<mx::array> in, out;
  try {
    // The empty vectors suffice because the refusal must come before any input or output is
    // touched.
    a.eval_gpu(in, out);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "GatedDeltaCpu is CPU-only (the GPU path is the Metal gated-delta kernel)");
  }
}

TEST(ParallelFor, CallsEveryIndexOnceAndSmallJobsRunInline) {
  for (int n : {0, 1, 2, 37, 1000}) {
    // The counters are atomic because the calls may come from several threads at once. A plain
    // count could lose an increment and hide an index that was called twice.
    std::vector<std::atomic<int>> hits(static_cast<size_t>(n));
    parallel_for(n, [&](int i) { hits[static_cast<size_t>(i)].fetch_add(1); });
    for (auto& h : hits) EXPECT_EQ(h.load(), 1);
  }
  // A job of one index must run on the calling thread, which the test recognises by its thread id.
  const std::thread::id me = std::this_thread::get_id();
  bool inline_one = false;
  parallel_for(1, [&](int) { inline_one = std::this_thread::get_id() == me; });
  EXPECT_TRUE(inline_one);
}

// Counts the report lines in the child's stderr. The search resumes one character past the last
// hit, so it moves forward and ends at npos. The S=3 in the marker matches the 3 steps of the
// problem in the test below.
int count_check_lines(const std::string& err) {
  int n = 0;
  for (size_t at = err.find("[gdn-check] S=3 max|dy|="); at != std::string::npos;
       at = err.find("[gdn-check] S=3 max|dy|=", at + 1)) {
    ++n;
  }
  return n;
}

TEST(GatedDeltaCheckDeathTest, SwitchComparesTheFirstSixCalls) {
  // The threadsafe style starts the test binary afresh for the child, so the child does not
  // inherit calls or threads from earlier tests. The variable it sets stays in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("QETA_GDN_CHECK", "", 1);
        Problem p = make(3, 1, 2, 8, 4);
        for (int i = 0; i < 8; ++i) host(run(p)[0]);
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Truly([](const std::string& err) {
        // The child makes eight calls, so six lines show both that the check ran and that it
        // stopped.
        return count_check_lines(err) == 6 && err.find("max|dstate|=") != std::string::npos;
      }));
}

// The streaming form of a one-token step gives the bits of gated_delta_head_from: with the state
// written elsewhere or in place, and through its fallback where Dk is not a multiple of 8, is
// above 512, or the new state is not 32-byte aligned.
TEST(GatedDeltaStepStreamed, SameBitsAsTheHeadKernel) {
  struct Case {
    int Dk, Dv;
    int misalign;  // floats the new state starts past a 32-byte boundary
    bool in_place;
    const char* why;
  };
  const Case cases[] = {{128, 128, 0, false, "a decode head"},
                        {128, 64, 0, true, "in place"},
                        {64, 3, 0, false, "few value channels"},
                        {8, 5, 0, false, "one octet"},
                        {13, 5, 0, false, "Dk not a multiple of 8: fallback"},
                        {64, 16, 1, false, "misaligned state: fallback"},
                        {520, 4, 0, false, "Dk above 512: fallback"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Problem p = make(1, 1, 1, c.Dk, c.Dv, 11 + c.Dk);
    const size_t n = static_cast<size_t>(c.Dk) * c.Dv;
    std::vector<float> want_y(c.Dv), want_s(n);
    // The reference writes its state to want_s, so p.state can serve as the starting state of the
    // streamed call as well.
    cpu::gated_delta_head_from(p.q.data(), p.k.data(), p.v.data(), p.g.data(), p.beta.data(),
                               want_y.data(), p.state.data(), want_s.data(), 1, c.Dk, c.Dv, 0, 0,
                               0);
    // 32-byte aligned storage, the state placed `misalign` floats past it.
    std::vector<float> storage(n + 16);
    // The 16 spare floats leave room for up to 7 to reach a 32-byte boundary plus the misalignment
    // of 1, so s + n stays inside the storage.
    float* base = storage.data();
    while (reinterpret_cast<uintptr_t>(base) % 32 != 0) ++base;
    float* s = base + c.misalign;
    const float* s_in = p.state.data();
    // Input and output state are then the same memory, so the kernel must read each element before
    // it overwrites it.
    if (c.in_place) {
      std::memcpy(s, p.state.data(), n * sizeof(float));
      s_in = s;
    }
    std::vector<float> y(c.Dv);
    cpu::gated_delta_step_streamed(p.q.data(), p.k.data(), p.v.data(), p.g.data(), p.beta.data(),
                                   y.data(), s_in, s, c.Dk, c.Dv);
    EXPECT_TRUE(same_bits(y, want_y));
    EXPECT_TRUE(same_bits(std::vector<float>(s, s + n), want_s));
  }
}

}  // namespace
}  // namespace quon
