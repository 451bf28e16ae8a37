// The oracle comparisons of tokens and logits, as tables of cases.
#include "win-tarvo-server/generate/oracle.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace quon {
namespace {

TEST(OracleCompare, Tokens) {
  // The fourth row differs in both length and first token and expects the token report, because
  // the common prefix is compared before the lengths.
  struct Case {
    std::vector<int32_t> c, o;
    bool ok;
    int32_t at;
    const char* detail;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}, true, -1, ""},
      {{1, 5, 3}, {1, 2, 3}, false, 1, "token[1] candidate=5 oracle=2"},
      {{1, 2}, {1, 2, 3}, false, 2, "length mismatch: candidate=2 oracle=3"},
      {{7}, {9, 9}, false, 0, "token[0] candidate=7 oracle=9"},
      {{}, {}, true, -1, ""},
      {{-4}, {4}, false, 0, "token[0] candidate=-4 oracle=4"},
  };
  for (const Case& c : cases) {
    OracleReport r = compare_tokens(c.c, c.o);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.first_mismatch, c.at);
    EXPECT_EQ(r.detail, c.detail);
    // The token comparison never touches this field, so it keeps its default on every path.
    EXPECT_EQ(r.max_abs_diff, 0.0f);
  }
  EXPECT_TRUE(oracle_fixture_ok(true));
  EXPECT_FALSE(oracle_fixture_ok(false));
}

TEST(OracleCompare, Logits) {
  // A NaN difference compares false with both the maximum and the tolerance, so its row passes
  // with a maximum of 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows with tolerance 0.25 and 0.5 share a difference of 0.5: it fails the first and passes
  // the second, since equality is within tolerance. The count mismatch row expects maximum 0
  // because no elements are compared.
  struct Case {
    std::vector<float> c, o;
    float tol;
    bool ok;
    int32_t at;
    float max;
    const char* detail;
  } cases[] = {
      {{0, 1}, {0, 1, 2}, 0.5f, false, 0, 0.0f, "logit count mismatch"},
      {{0.0f, 1.0f, 2.0f}, {0.0f, 1.5f, 2.0f}, 0.25f, false, 1, 0.5f, "logit[1] diff=0.5 > tol"},
      {{0.0f, 1.0f, 2.0f}, {0.0f, 1.5f, 2.0f}, 0.5f, true, -1, 0.5f, ""},
      {{0, 0, 0}, {0, 1, 3}, 0.5f, false, 1, 3.0f, "logit[1] diff=1 > tol"},
      {{nan, 0}, {0, 0}, 0.0f, true, -1, 0.0f, ""},
      {{0.1f}, {0.0f}, 0.0f, false, 0, 0.1f, "logit[0] diff=0.1 > tol"},
      {{1e-7f}, {0.0f}, 0.0f, false, 0, 1e-7f, "logit[0] diff=1e-07 > tol"},
  };
  for (const Case& c : cases) {
    OracleReport r = compare_logits(c.c, c.o, c.tol);
    // The detail text labels a failure; passing rows have an empty one.
    EXPECT_EQ(r.ok, c.ok) << c.detail;
    EXPECT_EQ(r.first_mismatch, c.at) << c.detail;
    EXPECT_FLOAT_EQ(r.max_abs_diff, c.max) << c.detail;
    EXPECT_EQ(r.detail, c.detail);
  }
}

}  // namespace
}  // namespace quon
