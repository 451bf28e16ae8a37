// Elementwise ops against numpy (broadcast shapes, strided views, half floats), the operators
// and their scalar typing, and the integer cases C++ leaves undefined.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "tensor/op_table_test_util.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tensor/reduce.h"
#include "tensor/thread_pool.h"
#include "tensor/transforms.h"

namespace tensor {
namespace {

using testing::values;

array run_elementwise(const std::string& op, const std::vector<array>& in) {
  using B = array (*)(const array&, const array&, StreamOrDevice);
  using U = array (*)(const array&, StreamOrDevice);
  static const std::map<std::string, B> binary = {{"add", add},
                                                  {"subtract", subtract},
                                                  {"multiply", multiply},
                                                  {"divide", divide},
                                                  {"floor_divide", floor_divide},
                                                  {"remainder", remainder},
                                                  {"maximum", maximum},
                                                  {"minimum", minimum},
                                                  {"power", power},
                                                  {"equal", equal},
                                                  {"not_equal", not_equal},
                                                  {"less", less},
                                                  {"less_equal", less_equal},
                                                  {"greater", greater},
                                                  {"greater_equal", greater_equal},
                                                  {"logical_and", logical_and},
                                                  {"logical_or", logical_or}};
  static const std::map<std::string, U> unary = {{"negative", negative},
                                                 {"square", square},
                                                 {"abs", abs},
                                                 {"sqrt", sqrt},
                                                 {"rsqrt", rsqrt},
                                                 {"exp", exp},
                                                 {"log", log},
                                                 {"log1p", log1p},
                                                 {"sigmoid", sigmoid},
                                                 {"tanh", tanh},
                                                 {"erf", erf},
                                                 {"sin", sin},
                                                 {"cos", cos},
                                                 {"arccos", arccos},
                                                 {"isnan", isnan},
                                                 {"isinf", isinf},
                                                 {"logical_not", logical_not}};
  if (auto it = binary.find(op); it != binary.end()) return it->second(in[0], in[1], {});
  if (auto it = unary.find(op); it != unary.end()) return it->second(in[0], {});
  if (op == "where") return where(in[0], in[1], in[2]);
  if (op == "clip") return clip(in[0], in[1], in[2]);
  throw std::invalid_argument("unknown op " + op);
}

TEST(Elementwise, MatchesNumpyTable) {
  auto cases = testing::fixture("ops_elementwise.json");
  ASSERT_GT(cases.size(), 100u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string label = testing::case_label(c, i);
    testing::expect_matches(c, run_elementwise(c["op"], testing::table_inputs(c)), label);
  }
}

TEST(Elementwise, LongContiguousAndBroadcastRowsUseEveryTile) {
  // More than one tile per row and a row count that does not divide the pool evenly.
  const int n = 5000;
  array a = reshape(arange(0.0, 3.0 * n), {3, n});
  array b = reshape(arange(0.0, static_cast<double>(n)), {n});
  auto v = values(a * 2.0f - b);
  for (int r = 0; r < 3; ++r) {
    for (int j = 0; j < n; j += 997) EXPECT_EQ(v[r * n + j], 2.0 * (r * n + j) - j);
  }
  auto e = values(exp(zeros({3, n})));
  for (double x : e) ASSERT_EQ(x, 1.0);
}

TEST(Elementwise, OutputsLargerThanTheCacheAreWrittenWhole) {
  // Past 32 MiB the output goes out through streaming stores; rows of 4099 leave tiles at
  // every alignment, and a half-float output takes the converting path.
  const int R = 4097, C = 4099;
  array col = reshape(arange(0.0, static_cast<double>(R), float32), {R, 1});
  array row = reshape(arange(0.0, static_cast<double>(C), float32), {1, C});
  array f = add(multiply(col, array(0.5f)), row);  // r/2 + c, exact in float32
  f.eval();
  const float* pf = f.data<float>();
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      ASSERT_EQ(pf[static_cast<int64_t>(r) * C + c], 0.5f * r + c) << r << " " << c;
    }
  }
  array h = add(astype(remainder(col, array(64.0f)), bfloat16),
                astype(remainder(row, array(128.0f)), bfloat16));  // at most 190: exact
  h.eval();
  ASSERT_EQ(h.dtype(), bfloat16);
  const bfloat16_t* ph = h.data<bfloat16_t>();
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      ASSERT_EQ(static_cast<float>(ph[static_cast<int64_t>(r) * C + c]),
                static_cast<float>(r % 64 + c % 128))
          << r << " " << c;
    }
  }
}

TEST(Elementwise, TransposedInputsOverManyRowBlocksAndTiles) {
  // A transposed operand is walked in blocks of rows; 37 rows leave a short last block, and
  // rows of 2500 span three tiles.
  const int R = 37, C = 2500;
  array a = reshape(arange(0.0, static_cast<double>(R * C), float32), {R, C});
  array bt = reshape(arange(0.0, static_cast<double>(R * C), float32), {C, R});
  array y = subtract(multiply(a, array(2.0f)), transpose(bt));
  y.eval();
  const float* p = y.data<float>();
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < C; ++c) {
      ASSERT_EQ(p[r * C + c], 2.0f * static_cast<float>(r * C + c) - static_cast<float>(c * R + r))
          << r << " " << c;
    }
  }
}

// The fused gate gives the bits of the three ops it replaces, for each float dtype, at sizes
// with short vector tails and several tiles, for strided (transposed) operands and on a
// shape pair it does not fuse (broadcast), where it falls back to the ops themselves.
TEST(Elementwise, SiluGateHasTheBitsOfItsThreeOps) {
  for (Dtype dt : {float32, bfloat16, float16}) {
    for (Shape shape : {Shape{1, 8192}, Shape{3, 2055}, Shape{7}, Shape{2, 5, 1031}}) {
      array g = astype(
          multiply(random::normal(shape, float32, 0.0f, 1.0f, random::key(1)), array(8.0f)), dt);
      array u = astype(random::normal(shape, float32, 0.0f, 1.0f, random::key(2)), dt);
      array want = multiply(multiply(g, sigmoid(g)), u);
      array got = silu_gate(g, u);
      testing::expect_same_bits(got, want);
      if (shape.size() == 2) {
        array gt = transpose(g), ut = transpose(u);
        testing::expect_same_bits(silu_gate(gt, ut), multiply(multiply(gt, sigmoid(gt)), ut));
      }
    }
    array g = astype(random::normal({4, 64}, float32, 0.0f, 3.0f, random::key(3)), dt);
    array row = astype(random::normal({64}, float32, 0.0f, 1.0f, random::key(4)), dt);
    testing::expect_same_bits(silu_gate(g, row), multiply(multiply(g, sigmoid(g)), row));
  }
}

// A fused chain gives the bits of the ops it is built from: each case's function is run as its
// own graph and fused, over float dtypes (rounded intermediates included), broadcast and
// transposed operands, sizes with vector tails and several tiles, and thread counts. The cases
// include the recurrent layers' chains (the decay gate, the gated norm's tail, silu, the
// squared-scale product).
TEST(Elementwise, FusedChainsHaveTheBitsOfTheirOps) {
  using Fn = std::function<array(const std::vector<array>&)>;
  auto normal = [](Shape shape, Dtype dt, float scale, uint64_t seed) {
    return astype(
        multiply(random::normal(shape, float32, 0.0f, 1.0f, random::key(seed)), array(scale)), dt);
  };
  const Fn decay = [](const std::vector<array>& v) {
    const array A = astype(v[0], float32), a = astype(v[1], float32), dt = astype(v[2], float32);
    const array sp = log(add(array(1.0f, float32), exp(add(a, dt))));
    return exp(multiply(negative(exp(A)), sp));
  };
  const Fn gated = [](const std::vector<array>& v) {
    const array z = astype(v[0], float32), n = astype(v[1], float32);
    return astype(multiply(multiply(z, sigmoid(z)), n), bfloat16);
  };
  const Fn silu = [](const std::vector<array>& v) { return multiply(v[0], sigmoid(v[0])); };
  const Fn scaled = [](const std::vector<array>& v) {
    return multiply(multiply(v[0], v[0]), v[1]);
  };
  const Fn mixed = [](const std::vector<array>& v) {
    const array t = tanh(v[0]);
    return divide(subtract(t, v[1]), maximum(sqrt(abs(v[0])), add(square(t), v[1])));
  };
  struct Case {
    const char* what;
    Fn f;
    std::vector<array> in;
  };
  std::vector<Case> cases{
      {"decay",
       decay,
       {normal({32}, float32, 2.0f, 1), normal({3, 32}, bfloat16, 30.0f, 2),
        normal({32}, bfloat16, 1.0f, 3)}},
      {"decay, many rows",
       decay,
       {normal({40}, float32, 2.0f, 4), normal({600, 40}, bfloat16, 8.0f, 5),
        normal({40}, bfloat16, 1.0f, 6)}},
      {"gated",
       gated,
       {normal({2, 32, 128}, bfloat16, 4.0f, 7), normal({2, 32, 128}, bfloat16, 1.0f, 8)}},
      {"gated, broadcast",
       gated,
       {normal({5, 1, 77}, bfloat16, 4.0f, 9), normal({5, 3, 77}, bfloat16, 1.0f, 10)}},
      {"silu bf16", silu, {normal({1, 1, 8192}, bfloat16, 6.0f, 11)}},
      {"silu f16 tails", silu, {normal({3, 2055}, float16, 6.0f, 12)}},
      {"silu f32 transposed", silu, {transpose(normal({1031, 5}, float32, 6.0f, 13))}},
      {"scaled", scaled, {array(0.0884f, float32), normal({4, 16, 128}, bfloat16, 1.0f, 14)}},
      {"mixed f16", mixed, {normal({7, 33}, float16, 3.0f, 15), normal({33}, float16, 1.0f, 16)}},
      {"mixed bf16 and f32",
       mixed,
       {normal({2, 5, 1031}, bfloat16, 3.0f, 17), normal({2, 5, 1031}, float32, 1.0f, 18)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const array want = c.f(c.in);
    for (int threads : {1, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads);
      detail::set_thread_count(threads);
      const array got = fuse_elementwise(c.f, c.in);
      EXPECT_STREQ(got.primitive().name(), "Fused");
      testing::expect_same_bits(got, want);
    }
    detail::set_thread_count(0);
    // The traced program, kept and used again for other inputs of the same signature.
    const ElementwiseFn fn(c.f);
    std::vector<array> other;
    for (const array& in : c.in) other.push_back(negative(in));
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(::testing::Message() << "call " << call);
      const std::vector<array>& in = call == 1 ? other : c.in;
      const array got = fn(in);
      EXPECT_STREQ(got.primitive().name(), "Fused");
      testing::expect_same_bits(got, c.f(in));
    }
  }
}

// A kept program is one per signature: other shapes or dtypes are traced again, and a trace
// whose inputs were one array is not reused for two.
TEST(Elementwise, KeptProgramsAreOnePerSignature) {
  const ElementwiseFn fn(
      [](const std::vector<array>& v) { return multiply(exp(v[0]), add(v[1], array(0.5f))); });
  const array x = random::normal({3, 8}, float32, 0.0f, 1.0f, random::key(41));
  const array y = random::normal({3, 8}, float32, 0.0f, 1.0f, random::key(42));
  const array row = random::normal({8}, float32, 0.0f, 1.0f, random::key(43));
  auto plain = [](const array& a, const array& b) { return multiply(exp(a), add(b, array(0.5f))); };
  testing::expect_same_bits(fn({x, x}), plain(x, x));
  testing::expect_same_bits(fn({x, y}), plain(x, y));
  testing::expect_same_bits(fn({y, x}), plain(y, x));
  testing::expect_same_bits(fn({x, row}), plain(x, row));
  testing::expect_same_bits(fn({astype(x, bfloat16), y}), plain(astype(x, bfloat16), y));
  testing::expect_same_bits(fn({x, y}), plain(x, y));
}

// What is not a chain of float ops stays the graph the function built: a comparison inside, an
// integer operand, or a single op.
TEST(Elementwise, FuseKeepsTheGraphOfWhatItCannotFuse) {
  const array x = random::normal({4, 9}, float32, 0.0f, 1.0f, random::key(21));
  const array i = astype(multiply(x, array(4.0f)), int32);
  const array picked = fuse_elementwise(
      [](const std::vector<array>& v) {
        return where(greater(v[0], array(0.0f)), exp(v[0]), v[0]);
      },
      {x});
  EXPECT_STREQ(picked.primitive().name(), "Select");
  testing::expect_same_bits(picked, where(greater(x, array(0.0f)), exp(x), x));
  const array with_int = fuse_elementwise(
      [](const std::vector<array>& v) { return exp(multiply(v[0], v[1])); }, {x, i});
  testing::expect_same_bits(with_int, exp(multiply(x, i)));
  const array single = fuse_elementwise([](const std::vector<array>& v) { return exp(v[0]); }, {x});
  EXPECT_STREQ(single.primitive().name(), "Exp");
}

// Gradients through a fused chain are those of the ops it stands for.
TEST(Elementwise, FusedChainGradientsAreThoseOfItsOps) {
  const auto f = [](const std::vector<array>& v) {
    return multiply(log(add(array(1.0f), exp(v[0]))), sigmoid(v[1]));
  };
  const std::vector<array> in{random::normal({3, 8}, float32, 0.0f, 1.0f, random::key(31)),
                              random::normal({8}, float32, 0.0f, 1.0f, random::key(32))};
  const ArraysFn plain = [&](const std::vector<array>& v) { return std::vector<array>{sum(f(v))}; };
  const ArraysFn fused = [&](const std::vector<array>& v) {
    return std::vector<array>{sum(fuse_elementwise(f, v))};
  };
  const std::vector<array> want = grad(plain, {0, 1})(in);
  const std::vector<array> got = grad(fused, {0, 1})(in);
  ASSERT_EQ(got.size(), 2u);
  for (size_t k = 0; k < 2; ++k) testing::expect_same_bits(got[k], want[k]);
}

TEST(Elementwise, OperatorsTypeTheirScalars) {
  array h = astype(array({1.0f, 2.0f}), bfloat16);
  EXPECT_EQ((h * 0.5f).dtype(), float32);
  EXPECT_EQ((h * 2).dtype(), bfloat16);  // int scalar: int32 + bf16 -> bf16
  EXPECT_EQ((2.0 * h).dtype(), float32);
  array i = array({1, 2, 3});
  EXPECT_EQ((i + 1).dtype(), int32);
  EXPECT_EQ((i / 2).dtype(), float32);
  EXPECT_EQ(values(i / 2), (std::vector<double>{0.5, 1.0, 1.5}));
  EXPECT_EQ(values(-i), (std::vector<double>{-1, -2, -3}));
  EXPECT_EQ(values(i % 2), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(values(1 - i), (std::vector<double>{0, -1, -2}));
  EXPECT_EQ((i < 2).dtype(), bool_);
  EXPECT_EQ(values((i < 2) || (i == 3)), (std::vector<double>{1, 0, 1}));
  EXPECT_EQ(values(!(i >= 2) && (i != 5)), (std::vector<double>{1, 0, 0}));
}

TEST(Elementwise, IntegerEdgeCasesAreDefined) {
  const int32_t mn = std::numeric_limits<int32_t>::min();
  const int32_t mx = std::numeric_limits<int32_t>::max();
  array a = array({7, -7, mn, mn, 5});
  array b = array({0, 0, -1, 2, 0});
  // Division and remainder by zero give 0; MIN / -1 wraps to MIN.
  EXPECT_EQ(values(floor_divide(a, b)), (std::vector<double>{0, 0, double(mn), mn / 2.0, 0}));
  EXPECT_EQ(values(remainder(a, b)), (std::vector<double>{0, 0, 0, 0, 0}));
  // Overflow wraps instead of being undefined.
  EXPECT_EQ(values(add(array({mx}), array({1}))), (std::vector<double>{double(mn)}));
  EXPECT_EQ(values(multiply(array({mx}), array({2}))), (std::vector<double>{-2}));
  EXPECT_EQ(values(negative(array({mn}))), (std::vector<double>{double(mn)}));
  EXPECT_EQ(values(abs(array({mn}))), (std::vector<double>{double(mn)}));
  array u16 = astype(array({65535}), uint16);
  EXPECT_EQ(values(square(u16)), (std::vector<double>{1}));
  // Negative integer exponents truncate 1/a^n toward zero.
  EXPECT_EQ(values(power(array({2, 1, -1, -1, 0}), array({-1, -3, -3, -2, 3}))),
            (std::vector<double>{0, 1, -1, 1, 0}));
  // Float to integer stays saturating.
  EXPECT_EQ(values(astype(array({1e20f}), int32)), (std::vector<double>{double(mx)}));
}

TEST(Elementwise, ComplexAbsAndArithmetic) {
  array z = array({complex64_t(3, 4), complex64_t(-1, 0)});
  array m = abs(z);
  EXPECT_EQ(m.dtype(), float32);
  EXPECT_EQ(values(m), (std::vector<double>{5, 1}));
  array w = multiply(z, z);
  w.eval();
  EXPECT_EQ(w.data<complex64_t>()[0], complex64_t(-7, 24));
  EXPECT_THROW(maximum(z, z), std::invalid_argument);
  EXPECT_THROW(exp(z), std::invalid_argument);
}

TEST(Elementwise, ArgumentErrorsAtConstruction) {
  EXPECT_THROW(add(zeros({2, 3}), zeros({4})), std::invalid_argument);
  EXPECT_THROW(negative(array({true})), std::invalid_argument);
  EXPECT_THROW(subtract(array({true}), array({false})), std::invalid_argument);
  EXPECT_THROW(clip(zeros({2}), std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_THROW(where(zeros({2}, bool_), zeros({3}), zeros({2})), std::invalid_argument);
}

TEST(Elementwise, EmptyAndScalarShapes) {
  array e = add(zeros({0, 3}), ones({3}));
  EXPECT_EQ(e.shape(), (Shape{0, 3}));
  EXPECT_TRUE(values(e).empty());
  array s = add(array(2.0f), array(3.0f));
  EXPECT_EQ(s.ndim(), 0);
  EXPECT_EQ(s.item<float>(), 5.0f);
}

}  // namespace
}  // namespace tensor
