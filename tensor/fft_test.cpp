// rfft against numpy: powers of two, smooth sizes, a large prime (the chirp path), cut and
// zero-padded inputs; complex abs of the result.
#include <gtest/gtest.h>

#include "tensor/op_table_test_util.h"

namespace tensor {
namespace {

using testing::hex_doubles;
using testing::values;

TEST(Fft, RfftMatchesNumpy) {
  auto cases = testing::fixture("ops_fft.json");
  // A truncated fixture fails here instead of passing with a loop that hardly runs.
  ASSERT_GT(cases.size(), 5u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    array x = testing::table_input(c["input"]);
    array r = c["n"].is_null() ? fft::rfft(x) : fft::rfft(x, c["n"].get<int>(), -1);
    std::string label = "case " + std::to_string(i) + " n=" + c["n"].dump() + " shape " +
                        c["input"]["shape"].dump();
    EXPECT_EQ(r.dtype(), complex64) << label;
    EXPECT_EQ(r.shape(), c["real"]["shape"].get<Shape>()) << label;
    r.eval();
    auto re = hex_doubles(c["real"]["data"]), im = hex_doubles(c["imag"]["data"]);
    ASSERT_EQ(r.size(), re.size()) << label;
    // The raw pointer below is walked in logical order, which needs a dense row-major layout.
    array rc = contiguous(r);
    rc.eval();
    const complex64_t* p = rc.data<complex64_t>();
    // Rounding error in any bin follows the largest one, so the tolerance does too, with a floor
    // of 1. A peak of 500 allows 1e-3 everywhere.
    double scale = 1;
    for (double v : hex_doubles(c["abs"]["data"])) scale = std::max(scale, v);
    for (size_t k = 0; k < re.size(); ++k) {
      EXPECT_NEAR(p[k].real(), re[k], 2e-6 * scale) << label << " bin " << k;
      EXPECT_NEAR(p[k].imag(), im[k], 2e-6 * scale) << label << " bin " << k;
    }
    auto mag = values(abs(r));
    auto want = hex_doubles(c["abs"]["data"]);
    for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(mag[k], want[k], 2e-6 * scale) << label;
  }
}

TEST(Fft, OtherAxisAndErrors) {
  // A column-wise transform of a transposed view equals the row-wise one.
  array x = reshape(sin(arange(0.0, 48.0)), {3, 16});
  auto rows = values(abs(fft::rfft(x)));
  // The 16 x 3 view transformed along axis 0 gives 9 x 3, and the outer transpose restores the 3 x
  // 9 order of rows. This covers the swap into and out of the last axis.
  auto cols = values(abs(transpose(fft::rfft(transpose(x), 0))));
  ASSERT_EQ(rows.size(), cols.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(rows[i], cols[i], 1e-5);
  // A zero length and a complex input are both rejected when the op is built, without eval.
  EXPECT_THROW(fft::rfft(x, 0, -1), std::invalid_argument);
  EXPECT_THROW(fft::rfft(astype(x, complex64)), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
