// array handles and the lazy graph: metadata errors, constructors, evaluation order and
// freeing, multi-output nodes, tracers, custom primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::values;

TEST(Array, ShapeAccessAndItsExactErrors) {
  array a = zeros({2, 3, 4});
  EXPECT_EQ(a.shape(-1), 4);
  EXPECT_EQ(a.shape(-3), 2);
  EXPECT_EQ(a.ndim(), 3);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.nbytes(), 96u);
  EXPECT_EQ(a.itemsize(), 4u);
  // With three dimensions the valid indices run from -3 to 2, so 3 and -4 are the first bad ones
  // on either side. The exception is caught by hand because its exact message is checked too.
  for (int bad : {3, -4, 100}) {
    try {
      a.shape(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "SmallVector out of range.");
    }
  }
  try {
    a.item<float>();
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "item can only be called on arrays of size 1.");
  }
  // Operations are lazy: the copy has a shape and dtype but no data yet, so asking for its pointer
  // has to throw.
  array b = copy(a);
  EXPECT_THROW(b.data<float>(), std::logic_error);
}

TEST(Array, Constructors) {
  EXPECT_EQ(array(3).dtype(), int32);
  EXPECT_EQ(array(2.5f).dtype(), float32);
  EXPECT_EQ(array(true).dtype(), bool_);
  EXPECT_EQ(array(1.0, bfloat16).dtype(), bfloat16);
  EXPECT_EQ(array(0.1, float64).item<double>(), 0.1);  // no detour through float
  EXPECT_EQ(array(int64_t{1} << 40).item<int64_t>(), int64_t{1} << 40);
  EXPECT_EQ(array(2.5f, int32).item<int>(), 2);
  EXPECT_EQ(array(3).ndim(), 0);

  array l({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  EXPECT_EQ(l.shape(), (Shape{2, 2}));
  EXPECT_EQ(values(l), (std::vector<double>{1, 2, 3, 4}));
  std::vector<int16_t> host{5, -6, 7};
  array v(host, {3}, float16);
  host[0] = 99;  // copied, not borrowed
  EXPECT_EQ(values(v), (std::vector<double>{5, -6, 7}));
  array it(host.begin(), {3});
  EXPECT_EQ(it.dtype(), int16);
  std::vector<bool> bits{true, false, true};
  EXPECT_EQ(values(array(bits, {3})), (std::vector<double>{1, 0, 1}));
  EXPECT_THROW(array({1, 2, 3}, {2, 2}), std::invalid_argument);

  auto buf = allocator::malloc(4);
  const uint8_t raw[4] = {0x00, 0x3c, 0x00, 0xc0};  // float16 1.0 and -2.0, as bytes
  std::memcpy(buf.ptr, raw, 4);
  EXPECT_EQ(values(array(buf, {2}, float16)), (std::vector<double>{1, -2}));
  // 64 float16 elements need 128 bytes and the buffer was requested with 4. The constructor frees
  // the buffer itself when it throws, so the test does not.
  EXPECT_THROW(array(allocator::malloc(4), {64}, float16), std::invalid_argument);

  int freed = 0;
  {
    auto* raw = new float[6]{0, 1, 2, 3, 4, 5};
    array adopted(raw, {2, 3}, float32, [&](void* p) {
      ++freed;
      delete[] static_cast<float*>(p);
    });
    // The slice is row 1, with values 3, 4 and 5. Once `adopted` is reassigned, the view is what
    // keeps the memory alive; a slice that copied its data would not hold the deleter back until
    // the end of the block.
    array view = slice(adopted, {1, 0}, {2, 3});
    adopted = array(0);
    EXPECT_EQ(values(view), (std::vector<double>{3, 4, 5}));
    EXPECT_EQ(freed, 0);
  }
  EXPECT_EQ(freed, 1);
}

TEST(Graph, EvaluationFreesIntermediatesAsSoonAsConsumed) {
  size_t before = get_active_memory();
  // The lambda makes the `big` handle go out of scope, so only the graph still refers to the
  // intermediate and evaluation is free to release it.
  array y = [] {
    array big = copy(full({1 << 20}, 1.0f));  // 4 MiB intermediate
    return astype(big, float16);
  }();
  EXPECT_EQ(get_active_memory(), before + 64) << "only the scalar behind full is allocated";
  y.eval();
  EXPECT_FALSE(y.has_primitive());
  EXPECT_TRUE(y.inputs().empty());
  // The float16 result takes 2 MiB and the float32 copy 4 MiB, so a bound of 3 MiB holds only if
  // the copy is gone. While the cast runs both exist, which is where the 6 MiB peak below comes
  // from.
  EXPECT_LT(get_active_memory(), before + (3u << 20)) << "the float32 copy was not released";
  EXPECT_GE(get_peak_memory(), before + (6u << 20));
  EXPECT_EQ(values(slice(y, {5}, {6}))[0], 1.0);
}

TEST(Graph, TracersKeepTheirGraph) {
  array x({1.0f, 2.0f});
  x.set_tracer(true);
  // The flag spreads from `x` through the transpose to the copy as the nodes are built, so it has
  // to be set first. `z` has no tracer among its inputs and shows the opposite case, losing its
  // node on evaluation.
  array y = copy(transpose(x));
  EXPECT_TRUE(y.is_tracer());
  y.eval();
  EXPECT_TRUE(y.is_available());
  ASSERT_TRUE(y.has_primitive());
  EXPECT_STREQ(y.primitive().name(), "Copy");
  EXPECT_EQ(y.inputs().size(), 1u);
  array z = copy(array({3.0f}));
  z.eval();
  EXPECT_FALSE(z.has_primitive());
}

TEST(Graph, MultiOutputSiblings) {
  array x = reshape(arange(0.0, 12.0), {4, 3});
  // The split points 1 and 3 cut the four rows into row 0, rows 1 to 2 and row 3, hence the values
  // 3 to 8 and 9 to 11 expected below.
  auto parts = split(x, Shape{1, 3}, 0);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].siblings().size(), 2u);
  auto outs = parts[2].outputs();
  ASSERT_EQ(outs.size(), 3u);
  EXPECT_EQ(outs[0].id(), parts[0].id());
  EXPECT_EQ(parts[2].position(), 2u);
  // Drop an output before evaluating: the node still runs and the others are right.
  parts[0] = array(0);
  parts[1].eval();
  EXPECT_TRUE(parts[2].is_available());
  EXPECT_EQ(values(parts[1]), (std::vector<double>{3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(values(parts[2]), (std::vector<double>{9, 10, 11}));
}

// A server-style custom node: two outputs (min and max) from a CPU task.
class MinMax : public Primitive {
 public:
  using Primitive::Primitive;
  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override {
    // The task walks `p[i]` linearly, so it needs densely packed elements; the test passes a
    // transposed array, whose strides would not fit that walk.
    array in = contiguous(inputs[0]);
    in.eval();
    auto& enc = cpu::get_command_encoder(stream());
    enc.add_temporary(in);
    // The outputs receive their buffers before the dispatch because the task calls `data<float>()`
    // on them, which throws for an array without data. The lambda holds copies of the handles, and
    // these keep the buffers alive until it is done.
    for (auto& o : outputs) o.set_data(Data::allocate(o.nbytes()));
    enc.dispatch([in, lo = outputs[0], hi = outputs[1]]() mutable {
      const float* p = in.data<float>();
      float a = p[0], b = p[0];
      for (size_t i = 1; i < in.size(); ++i) {
        a = std::min(a, p[i]);
        b = std::max(b, p[i]);
      }
      *lo.data<float>() = a;
      *hi.data<float>() = b;
    });
  }
  const char* name() const override { return "MinMax"; }
};

TEST(Graph, CustomPrimitiveWithSeveralOutputs) {
  array x = transpose(array({3.0f, -1.0f, 8.0f, 2.0f}, {2, 2}));
  auto mm = array::make_arrays({{}, {}}, {float32, float32},
                               std::make_shared<MinMax>(default_stream(Device::cpu)), {x});
  eval(mm[0], mm[1]);
  EXPECT_EQ(mm[0].item<float>(), -1.0f);
  EXPECT_EQ(mm[1].item<float>(), 8.0f);
  EXPECT_THROW(mm[0].primitive(), std::logic_error);  // detached after evaluation
}

// Its `eval_cpu` returns without giving the output a buffer. The test below expects evaluation to
// report this as a `logic_error` rather than leave an array that looks finished.
class Lazy : public UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  void eval_cpu(const std::vector<array>&, array&) override {}
  const char* name() const override { return "Lazy"; }
};

TEST(Graph, APrimitiveThatWritesNothingIsAnError) {
  array a({}, float32, std::make_shared<Lazy>(default_stream(default_device())), {});
  EXPECT_THROW(a.eval(), std::logic_error);
}

TEST(Graph, LongChainsEvaluateAndDieWithoutRecursion) {
  array x = zeros({4});
  // The two loops test different things: this chain is evaluated, which exercises the graph walk,
  // while the longer one below is dropped unevaluated and exercises the loop in the `ArrayDesc`
  // destructor.
  for (int i = 0; i < 20000; ++i) x = copy(x);
  x.eval();
  EXPECT_EQ(values(x), (std::vector<double>(4, 0)));
  array y = zeros({2});
  for (int i = 0; i < 200000; ++i) y = copy(y);
  y = array(0);  // would overflow the stack if unwound recursively
  SUCCEED();
}

TEST(Graph, EvaluationFromSeveralThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      array a = reshape(arange(0.0, 64.0), {8, 8});
      // Fifty transposes are an even number, so the original order returns and element 1 is 1; an
      // odd number would put 8 there. Each thread builds its own graph, and only the atomic
      // counter is shared.
      for (int i = 0; i < 50; ++i) a = copy(transpose(a));
      if (values(a)[1] == (t >= 0 ? 1.0 : 0.0)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 4);
}

TEST(Graph, CompileSwitchAndAsyncEval) {
  auto f = compile([](const std::vector<array>& xs) { return std::vector<array>{copy(xs[0])}; });
  auto out = f({array({1.0f})});
  async_eval(out[0]);
  synchronize();
  EXPECT_TRUE(out[0].is_available());
  disable_compile();
  EXPECT_FALSE(compile_enabled());
  enable_compile();
  EXPECT_TRUE(compile_enabled());
}

TEST(Devices, CpuOnlyWithThreadLocalDefaults) {
  EXPECT_TRUE(is_available(Device::cpu));
  EXPECT_FALSE(is_available(Device::gpu));
  EXPECT_THROW(set_default_device(Device::gpu), std::invalid_argument);
  auto info = device_info(default_device());
  EXPECT_EQ(info.count("max_recommended_working_set_size"), 0u);
  EXPECT_GT(std::get<size_t>(info.at("memory_size")), 0u);
  Stream s = new_stream(Device::cpu);
  set_default_stream(s);
  EXPECT_EQ(default_stream(Device::cpu), s);
  // The default stream belongs to a thread, so a new thread must not see the one set above.
  std::thread([&] { EXPECT_NE(default_stream(Device::cpu), s); }).join();
}

}  // namespace
}  // namespace tensor
