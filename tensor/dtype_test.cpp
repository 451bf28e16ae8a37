// Dtype codes, conversions and promotion, checked against numpy's answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::dtype_named;
using testing::fixture;
using testing::unhex;

// Checks the enum order and sizes, value conversion, type promotion and category membership. Two
// tests loop over JSON fixtures with numpy's answers, and the promotion one first adjusts the
// expected type where this framework differs; the other tests carry their expectations inline.
// Conversions mostly run through astype on whole arrays, while the half round trip calls the host
// type's constructors directly.
TEST(Dtype, CodesFollowTheFixedEnumOrder) {
  const Dtype order[] = {bool_, uint8, uint16,  uint32,  uint64,  int8,     int16,
                         int32, int64, float16, float32, float64, bfloat16, complex64};
  const int sizes[] = {1, 1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 2, 8};
  for (uint32_t c = 0; c < 14; ++c) {
    EXPECT_EQ(static_cast<uint32_t>(order[c].val), c);
    EXPECT_EQ(dtype_from_code(c), order[c]);
    EXPECT_EQ(size_of(order[c]), sizes[c]);
  }
  EXPECT_THROW(dtype_from_code(14), std::invalid_argument);
}

// Every conversion case numpy computed: the bytes we produce must match exactly (this covers
// round-to-nearest-even ties, subnormals, overflow to infinity and NaN).
TEST(Dtype, ConversionsMatchNumpy) {
  auto cases = fixture("conversions.json");
  // A fixture that loaded empty would otherwise let the loop below pass without checking anything.
  ASSERT_GT(cases.size(), 20u);
  for (auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Dtype from = dtype_named(c["from"]);
    Dtype to = dtype_named(c["to"]);
    auto src = unhex(c["src"]);
    auto want = unhex(c["dst"]);
    int n = c["n"];
    ASSERT_EQ(src.size(), n * from.size);
    // The array receives this buffer's pointer with a deleter that does nothing, so buf keeps
    // ownership and has to outlive typed and out.
    std::vector<uint8_t> buf(src);
    array typed(buf.data(), {n}, from, [](void*) {});
    array out = astype(typed, to);
    auto got = testing::bytes_of(out);
    ASSERT_EQ(got.size(), want.size());
    for (int i = 0; i < n; ++i) {
      bool same = std::memcmp(&got[i * to.size], &want[i * to.size], to.size) == 0;
      // Only a byte mismatch in a real floating type gets a second look. complex64 is not under
      // floating, so its elements must match bit for bit.
      if (!same && issubdtype(to, floating)) {
        // NaN payloads may differ; both must still be NaN.
        array g(&got[i * to.size], {1}, to, [](void*) {});
        array w(&want[i * to.size], {1}, to, [](void*) {});
        if (std::isnan(g.item<double>()) && std::isnan(w.item<double>())) continue;
      }
      EXPECT_TRUE(same) << "element " << i;
    }
  }
}

// Half to float is exact, so going back through either constructor must restore the same 16 bits,
// signed zeros and subnormals included. NaNs are only required to stay NaN, because the way back
// sets the quiet bit.
TEST(Dtype, HalfRoundTripIsExactForEveryPattern) {
  for (uint32_t b = 0; b < 65536; ++b) {
    float16_t h = float16_t::from_bits(static_cast<uint16_t>(b));
    float f = h;
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(static_cast<float>(float16_t(f))));
      continue;
    }
    ASSERT_EQ(float16_t(f).bits, b);
    ASSERT_EQ(float16_t(static_cast<double>(f)).bits, b);
  }
}

// Pins the results C++ leaves undefined: NaN becomes 0, and values outside the target range clamp
// to its nearest end, so -3.7 gives -3 as int32 but 0 as uint8.
TEST(Dtype, FloatToIntegerTruncatesAndStaysDefinedOutOfRange) {
  array x({-3.7f, 3.7f, NAN, 1e10f, -1e10f, INFINITY});
  EXPECT_EQ(testing::values(astype(x, int32)),
            (std::vector<double>{-3, 3, 0, 2147483647.0, -2147483648.0, 2147483647.0}));
  EXPECT_EQ(testing::values(astype(x, uint8)), (std::vector<double>{0, 3, 0, 255, 0, 255}));
}

TEST(Dtype, PromotionMatchesNumpyExceptWhereTheFrameworkDiffers) {
  auto cells = fixture("promotion.json");
  // bool_ is outside the integer category, so it is added by hand to follow the same rule as
  // integers when paired with a float.
  auto is_int = [](Dtype t) { return issubdtype(t, integer) || t == bool_; };
  for (auto& c : cells) {
    Dtype a = dtype_named(c[0]), b = dtype_named(c[1]);
    std::string np = c[2];
    // The framework has no complex128, so wherever numpy widens to it the expected type is
    // complex64.
    Dtype want = np == "complex128" ? complex64 : dtype_named(np);
    // numpy widens integer+float to hold every integer value; here the float operand wins.
    if (is_int(a) && issubdtype(b, floating)) want = b;
    if (is_int(b) && issubdtype(a, floating)) want = a;
    // numpy turns uint64+signed into float64; here it stays integral.
    if ((a == uint64 && issubdtype(b, signedinteger)) ||
        (b == uint64 && issubdtype(a, signedinteger))) {
      want = int64;
    }
    EXPECT_EQ(dtype_name(promote_types(a, b)), dtype_name(want))
        << dtype_name(a) << " + " << dtype_name(b);
  }
}

// Each cell is checked in both argument orders. float16 with bfloat16 has to go up to float32: the
// first has more fraction bits, the second a wider exponent.
TEST(Dtype, PromotionCellsOfTheHalfTypes) {
  struct Cell {
    Dtype a, b, want;
  } cells[] = {
      {int32, float16, float16},        {int64, bfloat16, bfloat16},
      {uint8, bfloat16, bfloat16},      {float16, bfloat16, float32},
      {bfloat16, float32, float32},     {bfloat16, float64, float64},
      {bool_, bfloat16, bfloat16},      {uint8, int8, int16},
      {uint32, int32, int64},           {uint16, int64, int64},
      {bfloat16, complex64, complex64},
  };
  for (auto& c : cells) {
    EXPECT_EQ(promote_types(c.a, c.b), c.want) << dtype_name(c.a) << "+" << dtype_name(c.b);
    EXPECT_EQ(promote_types(c.b, c.a), c.want);
  }
  // C++ scalars carry their type: a float scalar with bf16 data gives float32.
  EXPECT_EQ(promote_types(zeros({2}, bfloat16).dtype(), array(0.5f).dtype()), float32);
}

// Membership runs one way, from a type or category to a wider one: floating is within inexact, but
// not the reverse. bool_ belongs to generic without being a number, and a concrete dtype is a
// subtype of itself but not of a wider float.
TEST(Dtype, Categories) {
  EXPECT_TRUE(issubdtype(bfloat16, floating));
  EXPECT_TRUE(issubdtype(float16, inexact));
  EXPECT_TRUE(issubdtype(complex64, inexact));
  EXPECT_FALSE(issubdtype(complex64, floating));
  EXPECT_TRUE(issubdtype(uint32, integer));
  EXPECT_FALSE(issubdtype(uint32, signedinteger));
  EXPECT_TRUE(issubdtype(int8, number));
  EXPECT_FALSE(issubdtype(bool_, number));
  EXPECT_TRUE(issubdtype(bool_, generic));
  EXPECT_TRUE(issubdtype(floating, inexact));
  EXPECT_FALSE(issubdtype(inexact, floating));
  EXPECT_TRUE(issubdtype(float32, float32));
  EXPECT_FALSE(issubdtype(float32, float16));
}

}  // namespace
}  // namespace tensor
