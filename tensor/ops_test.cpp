// Creation and shape ops: a numpy table for views and copies, buffer sharing, argument errors,
// and the in-place append of the sequence-axis concatenation.
#include <gtest/gtest.h>

#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::fixture;
using testing::values;

// arange(start, start + n) in `shape`: numpy's arange(n).reshape(shape) + start.
array base(const Shape& shape, double start = 0, Dtype dt = float32) {
  // The double arange overload excludes its stop, so the count n gives exactly one value per
  // element: base({1, 2, 1, 4}, 100) has n = 8 and holds 100 to 107 in row-major order. A value
  // thus tells which operand and which position it came from.
  double n = static_cast<double>(detail::shape_size(shape));
  return reshape(arange(start, start + n, dt), shape);
}

Shape to_shape(const nlohmann::json& j) { return j.get<Shape>(); }

// Runs one numpy case; returns the result flattened the way the generator flattened it.
array run_case(const nlohmann::json& c) {
  std::string op = c["op"];
  auto& p = c["params"];
  array x = base(to_shape(c["shape"]));
  // A case may permute x first, so that the op under test receives an input whose strides are not
  // in row-major order.
  if (!c["transpose_input"].is_null()) {
    x = transpose(x, c["transpose_input"].get<std::vector<int>>());
  }
  if (op == "slice") {
    return slice(x, to_shape(p["start"]), to_shape(p["stop"]), to_shape(p["strides"]));
  }
  if (op == "transpose") return transpose(x, p["axes"].get<std::vector<int>>());
  if (op == "swapaxes") return swapaxes(x, p["a"], p["b"]);
  if (op == "reshape") return reshape(x, to_shape(p["shape"]));
  if (op == "broadcast_to") return broadcast_to(x, to_shape(p["shape"]));
  if (op == "as_strided") {
    return as_strided(x, to_shape(p["shape"]), p["strides"].get<Strides>(),
                      p["offset"].get<size_t>());
  }
  if (op == "concatenate") {
    std::vector<array> parts;
    double start = 0;
    for (auto& s : p["shapes"]) {
      parts.push_back(base(to_shape(s), start));
      // Part k starts at 100 * k, which keeps the values of different operands apart as long as
      // each part has at most 100 elements.
      start += 100;
    }
    return concatenate(parts, p["axis"]);
  }
  if (op == "split") {
    auto parts = split(x, to_shape(p["indices"]), p["axis"]);
    // A split yields several arrays, so their shapes are checked here against part_shapes and the
    // caller skips its out_shape check. Flattening each part lets parts of different shapes be
    // joined along axis 0 into the single list that is compared with the expected values.
    auto want = c["part_shapes"];
    EXPECT_EQ(parts.size(), want.size());
    std::vector<array> flat;
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].shape(), to_shape(want[i]));
      flat.push_back(flatten(parts[i]));
    }
    return concatenate(flat, 0);
  }
  if (op == "stack") {
    std::vector<array> parts;
    // Only the shape of x is used, after any transpose_input; the operands are fresh row-major
    // arrays starting at 0, 100, 200 and so on.
    for (int i = 0; i < p["count"].get<int>(); ++i) parts.push_back(base(x.shape(), 100.0 * i));
    return stack(parts, p["axis"]);
  }
  if (op == "repeat") return repeat(x, p["repeats"], p["axis"]);
  if (op == "tile") return tile(x, p["reps"].get<std::vector<int>>());
  // This failure does not stop the test; returning x gives the caller an array to go on with.
  ADD_FAILURE() << "unknown op " << op;
  return x;
}

TEST(ShapeOps, MatchNumpy) {
  auto cases = fixture("views.json");
  // An empty or truncated fixture would let the loop below pass without testing much, so a minimum
  // number of cases is required.
  ASSERT_GT(cases.size(), 30u);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": " + c.dump().substr(0, 160));
    array out = run_case(c);
    if (c["op"] != "split") {
      EXPECT_EQ(out.shape(), to_shape(c["out_shape"]));
    }
    EXPECT_EQ(values(out), c["out"].get<std::vector<double>>());
  }
}

TEST(ShapeOps, ViewsShareTheBufferAndCopiesDoNot) {
  array x = base({4, 6});
  // The input is evaluated first so that it has a buffer whose pointer the views can be compared
  // with.
  x.eval();
  struct Case {
    const char* name;
    array y;
    bool shares;
  } cases[] = {
      {"slice", slice(x, {1, 0}, {3, 6}), true},
      {"strided slice", slice(x, {0, 0}, {4, 6}, {2, 3}), true},
      {"transpose", transpose(x), true},
      {"broadcast", broadcast_to(reshape(x, {1, 4, 6}), {3, 4, 6}), true},
      {"reshape contiguous", reshape(x, {2, 12}), true},
      {"reshape of transpose", reshape(transpose(x), {24}), false},
      {"split", split(x, 2, 1)[1], true},
      {"as_strided", as_strided(x, {3, 3}, {1, 1}, 2), true},
      {"contiguous of contiguous", contiguous(x), true},
      {"contiguous of transpose", contiguous(transpose(x)), false},
      {"copy", copy(x), false},
      {"expand_dims", expand_dims(x, 0), true},
      {"squeeze", squeeze(reshape(x, {1, 4, 6, 1})), true},
  };
  for (auto& c : cases) {
    // Ops are lazy, so the result's buffer can be compared only after its own eval. The reshape of
    // the transpose has to copy: transpose(x) has shape {6, 4} and strides {1, 6}, so its
    // row-major order reads 0, 6, 12, 18, 1 and no single stride can describe that as 24 elements.
    c.y.eval();
    EXPECT_EQ(c.y.data_shared_ptr() == x.data_shared_ptr(), c.shares) << c.name;
  }
  array sl = slice(x, {1, 2}, {3, 5});
  sl.eval();
  // Offsets and strides count elements, not bytes: row 1, column 2 of rows 6 long is 1 * 6 + 2 =
  // 8. The view covers elements 8 to 10 and 14 to 16, and the gap between its rows is why it is
  // not row-contiguous.
  EXPECT_EQ(sl.offset(), 8);
  EXPECT_EQ(sl.strides(), (Strides{6, 1}));
  EXPECT_FALSE(sl.flags().row_contiguous);
  array t = transpose(x);
  t.eval();
  // The transpose has strides {1, 6} over shape {6, 4}: the first axis moves fastest and no
  // element is skipped, so it is column-contiguous and contiguous without being row-contiguous.
  EXPECT_TRUE(t.flags().col_contiguous);
  EXPECT_TRUE(t.flags().contiguous);
  EXPECT_FALSE(t.flags().row_contiguous);
}

// A reshape of a reshape that has not run is one node over the first one's input, with the
// same elements; one that has run stays the input it is. Over contiguous and transposed inputs,
// and back to the input's own shape.
TEST(ShapeOps, ChainedReshapesAreOneNode) {
  struct Case {
    const char* name;
    array x;
    Shape mid, out;
  };
  const array t = transpose(base({4, 6}));
  Case cases[] = {
      {"contiguous", base({4, 6}), {2, 12}, {3, 2, 4}},
      {"transposed", t, {24}, {2, 3, 4}},
      {"back to the input's shape", base({4, 6}), {24}, {4, 6}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the input is run here; the chained reshapes below stay unevaluated, which is the
    // condition for folding them into one node.
    c.x.eval();
    // The contiguous call stands between the two reshapes so that the expected elements come from
    // two separate steps instead of the folded node under test.
    const array want = reshape(contiguous(reshape(c.x, c.mid)), c.out);
    const array mid = reshape(c.x, c.mid);
    const array y = reshape(mid, c.out);
    // Reshaping back to the input's own shape leaves nothing to do, so the result is the input
    // itself, with the same id, and not a node over it.
    if (c.out == c.x.shape()) {
      EXPECT_EQ(y.id(), c.x.id());
    } else {
      ASSERT_EQ(y.inputs().size(), 1u);
      EXPECT_EQ(y.inputs()[0].id(), c.x.id());
    }
    testing::expect_same_bits(y, want);
    // Once the middle reshape has been evaluated it must remain the input of the next one, so the
    // id expected here is that of ran and not that of c.x.
    array ran = reshape(c.x, c.mid);
    ran.eval();
    const array after = reshape(ran, c.out);
    ASSERT_EQ(after.inputs().size(), 1u);
    EXPECT_EQ(after.inputs()[0].id(), ran.id());
    testing::expect_same_bits(after, want);
  }
}

// Large transposed copies take the tiled path; check every element.
TEST(ShapeOps, LargeTransposedCopies) {
  array x = base({3, 130, 171}, 0, int32);
  array y = contiguous(astype(swapaxes(x, 1, 2), float32));
  auto v = values(y);
  ASSERT_EQ(y.shape(), (Shape{3, 171, 130}));
  size_t bad = 0;
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < 171; ++i) {
      for (int j = 0; j < 130; ++j) {
        // Element (b, i, j) of y is element (b, j, i) of x, whose value is b * 130 * 171 + j * 171
        // + i. The largest value is 66689, which float32 holds exactly, so an exact comparison is
        // valid. Mismatches are counted so that a broken copy reports one failure and not
        // thousands.
        bad += v[(b * 171 + i) * 130 + j] != b * 130 * 171 + j * 171 + i;
      }
    }
  }
  EXPECT_EQ(bad, 0u);
  array z = copy(transpose(base({300, 700})));
  auto w = values(z);
  // The copy has shape {700, 300}, so index 1 is row 1, column 0 of the source, which is 700. The
  // last index maps to row 299, column 699, which is 209999, the last value of the source.
  EXPECT_EQ(w[1], 700);
  EXPECT_EQ(w[699 * 300 + 299], 299 * 700 + 699);
}

TEST(ShapeOps, ArgumentErrorsAppearAtConstruction) {
  array x = base({2, 3});
  struct Case {
    const char* name;
    std::function<void()> f;
    const char* text;
  } cases[] = {
      {"reshape size", [&] { reshape(x, {4}); }, "[reshape] Cannot reshape array of size 6"},
      {"reshape two -1",
       [&] {
         reshape(x, {-1, -1});
       },
       "[reshape]"},
      {"transpose axes",
       [&] {
         transpose(x, {0, 0});
       },
       "[transpose]"},
      {"transpose count", [&] { transpose(x, {0}); }, "[transpose]"},
      {"swapaxes", [&] { swapaxes(x, 0, 2); }, "[swapaxes] Invalid axis 2"},
      {"broadcast",
       [&] {
         // Axis 0 has size 2, and only a size of 1 could be stretched to 3.
         broadcast_to(x, {3, 3});
       },
       "[broadcast_to]"},
      {"slice rank", [&] { slice(x, {0}, {1}); }, "[slice]"},
      {"slice zero step",
       [&] {
         slice(x, {0, 0}, {1, 1}, {1, 0});
       },
       "[slice]"},
      {"split uneven", [&] { split(x, 2, 1); }, "[split]"},
      {"concatenate shapes",
       [&] {
         // Joining along axis 0 needs equal sizes on the other axis, and here they are 3 and 2.
         concatenate({x, base({3, 2})}, 0);
       },
       "[concatenate]"},
      {"concatenate empty", [&] { concatenate(std::vector<array>{}, 0); }, "[concatenate]"},
      {"stack shapes",
       [&] {
         stack({x, base({3, 2})});
       },
       "[stack]"},
      {"squeeze non-1", [&] { squeeze(x, 0); }, "[squeeze]"},
      {"expand_dims axis", [&] { expand_dims(x, 5); }, "[expand_dims]"},
      {"repeat negative", [&] { repeat(x, -1, 0); }, "[repeat]"},
      {"as_strided past the end",
       [&] {
         // The furthest element is 1 + 1 * 3 + 2 * 1 = 6, one past the last index 5 of the six
         // elements. Without the offset the same shape and strides would fit exactly.
         as_strided(x, {2, 3}, {3, 1}, 1);
       },
       "[as_strided]"},
      {"as_strided negative", [&] { as_strided(x, {3}, {-1}, 1); }, "[as_strided]"},
      {"arange zero step", [&] { arange(0.0, 1.0, 0.0); }, "[arange]"},
      {"gpu stream", [&] { copy(x, Device(Device::gpu)); }, "Device is not available"},
  };
  for (auto& c : cases) {
    try {
      // The lambdas only build the op and never call eval, so an error that appeared only at
      // evaluation would be reported as missing.
      c.f();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::exception& e) {
      // Only a fragment has to match, usually the op's bracketed prefix, so the rest of a message
      // can be reworded without breaking the test.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

TEST(ShapeOps, CreationDtypesAndValues) {
  EXPECT_EQ(zeros({2, 3}).dtype(), float32);
  // The argument type picks the overload: the int 5 gives int32, while 5.0 gives float32.
  EXPECT_EQ(arange(5).dtype(), int32);
  EXPECT_EQ(arange(5.0).dtype(), float32);
  // The stop is excluded, so 2, 5, 8 ends before 11; the descending range below likewise leaves
  // out 0.
  EXPECT_EQ(values(arange(2, 11, 3)), (std::vector<double>{2, 5, 8}));
  EXPECT_EQ(values(arange(1.0, 0.0, -0.25)), (std::vector<double>{1, 0.75, 0.5, 0.25}));
  // Equal bounds make a valid empty array, not an error.
  EXPECT_EQ(arange(3, 3).size(), 0u);
  EXPECT_EQ(values(full({2, 2}, 7, bfloat16)), (std::vector<double>{7, 7, 7, 7}));
  EXPECT_EQ(full({2}, 1.5f).dtype(), float32);
  EXPECT_EQ(values(ones({3}, int8)), (std::vector<double>{1, 1, 1}));
  array z = zeros_like(base({2, 2}, 0, int16));
  EXPECT_EQ(z.dtype(), int16);
  EXPECT_EQ(values(z), (std::vector<double>(4, 0)));
  // The three values have shape {3} and are broadcast along the new leading axis, so both rows
  // repeat them.
  EXPECT_EQ(values(full({2, 3}, array({1.0f, 2.0f, 3.0f}))),
            (std::vector<double>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(flatten(base({2, 3, 4}), 1, 2).shape(), (Shape{2, 12}));
  EXPECT_EQ(values(concatenate({base({2}), base({1}, 9)})), (std::vector<double>{0, 1, 9}));
}

// The attention cache appends one step at a time along axis 2 of [B, H, L, D].
TEST(ConcatenateAppend, WritesInPlaceAndKeepsOlderHandlesUnchanged) {
  array k0 = base({1, 2, 3, 4});
  array step1 = base({1, 2, 1, 4}, 100);
  array k1 = concatenate({k0, step1}, 2);
  k1.eval();
  auto buf = k1.data_shared_ptr();
  ASSERT_TRUE(buf->growth.has_value());
  // The watermark counts the positions written along axis 2: 3 from k0 and 1 from step1.
  EXPECT_EQ(buf->growth->watermark, 4);
  auto k1_vals = values(k1);

  array step2 = base({1, 2, 1, 4}, 200);
  array k2 = concatenate({k1, step2}, 2);
  k2.eval();
  // k1 ends at position 4, which is the watermark, so step2 goes into the spare room behind it.
  // The extra reference held by buf does not prevent this, since no written position is
  // overwritten.
  EXPECT_EQ(k2.data_shared_ptr(), buf) << "the second append should reuse the buffer";
  EXPECT_EQ(k2.shape(), (Shape{1, 2, 5, 4}));
  EXPECT_EQ(values(k1), k1_vals) << "a handle from before the append changed";
  auto k2_vals = values(k2);
  EXPECT_EQ(values(slice(k2, {0, 0, 0, 0}, {1, 2, 4, 4})), k1_vals);
  EXPECT_EQ(values(slice(k2, {0, 0, 4, 0}, {1, 2, 5, 4})), values(step2));

  // Appending again from the older handle must not clobber k2's step.
  array other = base({1, 2, 1, 4}, 300);
  // k1 still ends at 4, but the append for k2 has moved the written end to 5. Position 4 now
  // belongs to k2, which is alive, so this append must go to a new buffer.
  array k2b = concatenate({k1, other}, 2);
  k2b.eval();
  EXPECT_NE(k2b.data_shared_ptr(), buf);
  EXPECT_EQ(values(k2), k2_vals);
  EXPECT_EQ(values(slice(k2b, {0, 0, 4, 0}, {1, 2, 5, 4})), values(other));
  EXPECT_EQ(values(k1), k1_vals);
}

// A cache put back to an earlier, shorter state appends in place again once the longer arrays
// are gone, and copies while anything can still see the positions it would overwrite.
TEST(ConcatenateAppend, ReusesTheBufferPastARestoredView) {
  array k1 = concatenate({base({1, 2, 3, 4}), base({1, 2, 1, 4}, 100)}, 2);
  k1.eval();
  // Not a shared pointer: a holder of the buffer would itself block the reuse.
  const Data* buf = k1.data_shared_ptr().get();
  auto k1_vals = values(k1);
  std::vector<double> drafted_vals;
  {
    // The draft fills positions 4 to 6 of the buffer of k1, and the inner scope drops it before
    // the later appends. While it lives, an append from k1 would overwrite position 4, so blocked
    // has to copy.
    array drafted = concatenate({k1, base({1, 2, 3, 4}, 200)}, 2);
    drafted.eval();
    ASSERT_EQ(drafted.data_shared_ptr().get(), buf);
    drafted_vals = values(drafted);
    array step = base({1, 2, 1, 4}, 300);
    array blocked = concatenate({k1, step}, 2);
    blocked.eval();
    EXPECT_NE(blocked.data_shared_ptr().get(), buf) << "a live longer view must not be overwritten";
    EXPECT_EQ(values(drafted), drafted_vals);
  }
  // This slice sees only position 3, which an append from k1 would not touch, yet its being alive
  // is enough to force a copy.
  array tail = slice(k1, {0, 0, 3, 0}, {1, 2, 4, 4});
  tail.eval();
  {
    // Another kind of view of the buffer is alive: copy.
    array again = concatenate({k1, base({1, 2, 1, 4}, 400)}, 2);
    again.eval();
    EXPECT_NE(again.data_shared_ptr().get(), buf);
  }
  // Assigning another array releases the slice and with it the last extra view of the buffer.
  tail = array(0.0f);
  array step = base({1, 2, 2, 4}, 500);
  array k2 = concatenate({k1, step}, 2);
  k2.eval();
  EXPECT_EQ(k2.data_shared_ptr().get(), buf)
      << "nothing sees the rejected positions: append in place";
  // The watermark moves back from the draft's 7 to 4 + 2 = 6, so k2 ends exactly at the written
  // end and k3 can append behind it in the ordinary way.
  EXPECT_EQ(buf->growth->watermark, 6);
  EXPECT_EQ(values(k1), k1_vals);
  EXPECT_EQ(values(slice(k2, {0, 0, 4, 0}, {1, 2, 6, 4})), values(step));
  array k3 = concatenate({k2, base({1, 2, 1, 4}, 600)}, 2);
  k3.eval();
  EXPECT_EQ(k3.data_shared_ptr().get(), buf);
}

TEST(ConcatenateAppend, LazyOrderDoesNotMatter) {
  array k1 = concatenate({base({1, 1, 2, 2}), base({1, 1, 1, 2}, 10)}, 2);
  k1.eval();
  // Both graphs are built while k1 ends at the watermark, so either could append in place. The
  // choice therefore has to be made at eval: one fixed at construction would let both write to
  // position 3.
  array a = concatenate({k1, base({1, 1, 1, 2}, 20)}, 2);
  array b = concatenate({k1, base({1, 1, 1, 2}, 30)}, 2);
  b.eval();  // b appends in place first, a must then copy
  a.eval();
  EXPECT_EQ(values(a), (std::vector<double>{0, 1, 2, 3, 10, 11, 20, 21}));
  EXPECT_EQ(values(b), (std::vector<double>{0, 1, 2, 3, 10, 11, 30, 31}));
}

// A sliding window (a slice that still ends at the written end) appends in place too.
TEST(ConcatenateAppend, WindowThatEndsAtTheWrittenEnd) {
  array k = concatenate({base({1, 2, 3, 2}), base({1, 2, 1, 2}, 50)}, -2);
  k.eval();
  auto k_vals = values(k);
  // The window drops position 0 but still ends at 4, the written end, so the new step can follow
  // it in the same buffer. The float16 step is converted to the float32 of the window on the way
  // in.
  array w = slice(k, {0, 0, 1, 0}, {1, 2, 4, 2});
  array w2 = concatenate({w, base({1, 2, 1, 2}, 90, float16)}, 2);
  w2.eval();
  EXPECT_EQ(w2.data_shared_ptr(), k.data_shared_ptr());
  EXPECT_EQ(values(w2), (std::vector<double>{2, 3, 4, 5, 50, 51, 90, 91,  //
                                             8, 9, 10, 11, 52, 53, 92, 93}));
  EXPECT_EQ(values(k), k_vals);
}

TEST(ConcatenateAppend, GrowsPastCapacityAndConvertsDtypes) {
  array k = concatenate({base({1, 1, 1, 2}), base({1, 1, 1, 2}, 2)}, 2);
  std::vector<double> want{0, 1, 2, 3};
  for (int i = 0; i < 300; ++i) {
    double v = 4 + 2 * i;
    k = concatenate({k, base({1, 1, 1, 2}, v)}, 2);
    want.push_back(v);
    want.push_back(v + 1);
    // Evaluating only at i = 0, 50, ..., 250 mixes appends to evaluated arrays with chains of
    // pending ones. The values call after the loop runs the last 49 steps.
    if (i % 50 == 0) k.eval();
  }
  EXPECT_EQ(k.shape(2), 302);
  EXPECT_EQ(values(k), want);
  // Mixed dtypes promote and still land in the right places.
  array m = concatenate({base({1, 1, 1, 2}, 0, float16), base({1, 1, 1, 2}, 5, float32)}, 2);
  EXPECT_EQ(m.dtype(), float32);
  EXPECT_EQ(values(m), (std::vector<double>{0, 1, 5, 6}));
}

TEST(Pad, ConstantPerAxisAndArgumentErrors) {
  array x = base({2, 3});
  // The explicit std::vector<int> selects the overload that takes axes rather than the one with a
  // pair per axis. Each row grows from 3 to 1 + 3 + 2 = 6 entries.
  EXPECT_EQ(values(pad(x, std::vector<int>{1}, {1}, {2})),
            (std::vector<double>{0, 0, 1, 2, 0, 0, 0, 3, 4, 5, 0, 0}));
  // The pairs add one row before and one column after, so {2, 3} becomes {3, 4}, with the whole
  // first row and the last column set to 7.
  array both = pad(x, {{1, 0}, {0, 1}}, array(7.0f));
  EXPECT_EQ(both.shape(), (Shape{3, 4}));
  EXPECT_EQ(values(both), (std::vector<double>{7, 7, 7, 7, 0, 1, 2, 7, 3, 4, 5, 7}));
  EXPECT_EQ(pad(base({2}, 0, int32), std::vector<int>{0}, {1}, {0}).dtype(), int32);
  EXPECT_EQ(values(pad(x, std::vector<int>{0}, {0}, {0})), values(x));
  EXPECT_THROW(pad(x, std::vector<int>{0}, {1}, {1}, array(0), "reflect"), std::invalid_argument);
  EXPECT_THROW(pad(x, std::vector<int>{0}, {-1}, {1}), std::invalid_argument);
  // Two axes with only one low and one high width are rejected, as is a pair list shorter than the
  // number of dimensions on the next line.
  EXPECT_THROW(pad(x, std::vector<int>{0, 1}, {1}, {1}), std::invalid_argument);
  EXPECT_THROW(pad(x, std::vector<std::pair<int, int>>{{1, 1}}), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
