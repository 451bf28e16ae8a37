// Gathers and scatters against numpy: take along every axis and flattened with negative
// indices, take/put_along_axis with broadcast indices, scatter with repeated indices.
#include <gtest/gtest.h>

#include "tensor/op_table_test_util.h"

namespace tensor {
namespace {

using testing::values;

// Checks the indexing functions against a table of stored cases and against small arrays worked
// out by hand. run_indexing turns one JSON case into a call, with a null axis choosing the
// flattened form of take, and throws on an op it does not know so that such a case cannot pass
// unnoticed. The other tests cover clamping, rejected arguments and strided views.
array run_indexing(const nlohmann::json& c) {
  std::string op = c["op"];
  const auto& p = c["params"];
  auto in = testing::table_inputs(c);
  if (op == "take") {
    if (p["axis"].is_null()) return take(in[0], in[1]);
    return take(in[0], in[1], p["axis"].get<int>());
  }
  if (op == "take_along_axis") return take_along_axis(in[0], in[1], p["axis"]);
  if (op == "put_along_axis") return put_along_axis(in[0], in[1], in[2], p["axis"]);
  if (op == "scatter") return scatter(in[0], in[1], in[2], p["axis"]);
  if (op == "scatter_add") return scatter_add(in[0], in[1], in[2], p["axis"]);
  throw std::invalid_argument("unknown op " + op);
}

TEST(Indexing, MatchesNumpyTable) {
  auto cases = testing::fixture("ops_indexing.json");
  // A fixture with few or no cases would let the loop pass while checking little or nothing.
  ASSERT_GT(cases.size(), 20u);
  for (size_t i = 0; i < cases.size(); ++i) {
    testing::expect_matches(cases[i], run_indexing(cases[i]), testing::case_label(cases[i], i));
  }
}

TEST(Indexing, OutOfRangeIndicesAreClampedNotRead) {
  array a = array({10.0f, 20.0f, 30.0f});
  // With length 3, index 3 and 100 clamp to 2, while -4 and -1000 become -1 and -997 after
  // wrapping and clamp to 0.
  EXPECT_EQ(values(take(a, array({3, 100, -4, -1000}), 0)), (std::vector<double>{30, 30, 10, 10}));
  array p = put_along_axis(a, array({7}), array({1.0f}), 0);
  EXPECT_EQ(values(p), (std::vector<double>{10, 20, 1}));
  EXPECT_EQ(values(scatter_add(a, array({-9}), array({5.0f}))), (std::vector<double>{15, 20, 30}));
}

TEST(Indexing, ArgumentErrors) {
  EXPECT_THROW(take(zeros({3}), array({0.5f}), 0), std::invalid_argument);
  EXPECT_THROW(take(zeros({0, 2}), array({0}), 0), std::invalid_argument);
  EXPECT_THROW(take(zeros({3}), array({0}), 1), std::invalid_argument);
  EXPECT_THROW(take_along_axis(zeros({3, 2}), array({0}), 0), std::invalid_argument);
  // Two indices need two rows of updates, and three are given.
  EXPECT_THROW(scatter(zeros({3, 2}), array({0, 1}), zeros({3, 2})), std::invalid_argument);
}

TEST(Indexing, TakeFromStridedCacheRows) {
  // Rows of a transposed, sliced view: the gather must follow the view's strides.
  array base = reshape(arange(0.0, 60.0), {5, 12});
  // Keeps odd columns and even rows of base, so element (r, c) of the view is base[2c][1 + 2r].
  array view = slice(transpose(base), {1, 0}, {12, 5}, {2, 2});  // [6, 3]
  array got = take(view, array({-1, 0, 2}), 0);
  std::vector<double> want;
  for (int r : {5, 0, 2}) {
    // Index -1 is row 5, whose first values are 11, 35 and 59.
    for (int c = 0; c < 3; ++c) want.push_back((2 * c) * 12 + (1 + 2 * r));
  }
  EXPECT_EQ(values(got), want);
}

}  // namespace
}  // namespace tensor
