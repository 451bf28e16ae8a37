// The gradient transforms: tracing (evaluation inside the function, closures, arrays stored in
// maps), stop_gradient, unused and invalid arguments, checkpointing, and memory discipline
// (each forward node runs once; graphs do not outlive their step; quantised backward passes
// read packed weights).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::values;

class NameCounter : public EvalObserver {
 public:
  void node(const char* name, const std::vector<array>&, const std::vector<array>&,
            int64_t) override {
    ++counts[name];
  }
  void evaluated(int64_t, int64_t, size_t) override {}
  std::map<std::string, int> counts;
};

struct ObserverScope {
  explicit ObserverScope(EvalObserver* o) { set_eval_observer(o); }
  ~ObserverScope() { set_eval_observer(nullptr); }
};

array randn(Shape shape, float scale = 1.0f) {
  return multiply(random::normal(shape), array(scale));
}

void expect_all_near(const array& got, const array& want, double tol) {
  std::vector<double> g = values(got), w = values(want);
  ASSERT_EQ(g.size(), w.size());
  double scale = 1.0;
  for (double v : w) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < g.size(); ++i) EXPECT_NEAR(g[i], w[i], tol * scale) << "at " << i;
}

TEST(Autodiff, StopGradientBlocksExactlyItsInput) {
  array x({1.0f, 2.0f, 3.0f});
  array y({4.0f, 5.0f, 6.0f});
  // d/dx sum(sg(x) * y + x * x) = 2x; d/dy = x.
  auto f = [](const std::vector<array>& a) {
    return std::vector<array>{sum(add(multiply(stop_gradient(a[0]), a[1]), square(a[0])))};
  };
  auto [v, g] = value_and_grad(f, {0, 1})({x, y});
  EXPECT_FLOAT_EQ(v[0].item<float>(), 4 + 10 + 18 + 1 + 4 + 9);
  EXPECT_EQ(values(g[0]), (std::vector<double>{2, 4, 6}));
  EXPECT_EQ(values(g[1]), (std::vector<double>{1, 2, 3}));
}

TEST(Autodiff, UnusedInputGetsZerosOfItsShape) {
  array x({1.0f, 2.0f});
  array unused = ones({2, 3}, bfloat16);
  auto f = [](const std::vector<array>& a) { return std::vector<array>{sum(square(a[0]))}; };
  std::vector<array> g = grad(f, {0, 1})({x, unused});
  EXPECT_EQ(values(g[0]), (std::vector<double>{2, 4}));
  EXPECT_EQ(g[1].shape(), (Shape{2, 3}));
  EXPECT_EQ(g[1].dtype(), bfloat16);
  EXPECT_EQ(values(g[1]), std::vector<double>(6, 0.0));
}

TEST(Autodiff, InvalidRequestsAreClearErrors) {
  auto f = [](const std::vector<array>& a) { return std::vector<array>{sum(a[0])}; };
  std::vector<array> two{array({1.0f}), array({2.0f})};
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { value_and_grad(f, {2})(two); }),
            "[value_and_grad] Argument number 2 is out of range for a function of 2 arguments.");
  EXPECT_EQ(message([&] { value_and_grad(f, {-1})(two); }),
            "[value_and_grad] Argument number -1 is out of range for a function of 2 arguments.");
  EXPECT_EQ(message([&] {
              value_and_grad(f, {0})({array({1, 2})});
            }),
            "[value_and_grad] Argument 0 is of int32, which has no gradient; only floating "
            "arrays do.");
  auto vec = [](const std::vector<array>& a) { return std::vector<array>{a[0]}; };
  EXPECT_EQ(message([&] {
              value_and_grad(vec, {0})({array({1.0f, 2.0f})});
            }),
            "[value_and_grad] The function's first output must be a scalar.");
}

TEST(Autodiff, NonDifferentiableOpsPassNoGradient) {
  array x({3.0f, -1.0f, 2.0f, 0.5f});
  auto f = [](const std::vector<array>& a) {
    array s = sort(a[0]);                                        // no gradient through sorts
    array k = topk(a[0], 2);                                     // nor top-k
    array i = argmax(a[0]);                                      // integer: no cotangent
    array c = astype(greater(a[0], zeros_like(a[0])), float32);  // comparisons
    return std::vector<array>{add(add(sum(s), sum(k)), add(sum(c), sum(take(a[0], i))))};
  };
  std::vector<array> g = grad(f, 0)({x});
  // Only the take of the maximum contributes.
  EXPECT_EQ(values(g[0]), (std::vector<double>{1, 0, 0, 0}));
}

TEST(Autodiff, ClosureReadsProcessFlagAndMapsHoldTracers) {
  static bool double_it = false;
  std::map<std::string, array> adapters;
  auto hook = [&](const array& h) { return matmul(h, adapters.at("a")); };
  auto f = [&](const std::vector<array>& a) {
    adapters.insert_or_assign("a", a[1]);  // the adapter pattern: stored, then read back
    array y = hook(a[0]);
    if (double_it) y = multiply(y, array(2.0f));
    return std::vector<array>{sum(y)};
  };
  array x({1.0f, 2.0f}, {1, 2});
  array a({1.0f, 0.0f, 0.0f, 1.0f}, {2, 2});
  double_it = false;
  EXPECT_EQ(values(grad(f, {1})({x, a})[0]), (std::vector<double>{1, 1, 2, 2}));
  double_it = true;
  EXPECT_EQ(values(grad(f, {1})({x, a})[0]), (std::vector<double>{2, 2, 4, 4}));
  // The map still holds this call's traced argument, which no longer acts as a tracer.
  EXPECT_FALSE(adapters.at("a").is_tracer());
}

TEST(Autodiff, EvaluationInsideTheFunctionKeepsTheGraph) {
  array x({0.5f, -1.0f, 2.0f});
  auto f = [](const std::vector<array>& a) {
    array y = exp(a[0]);
    eval(y);  // must not cut the trace
    EXPECT_GT(sum(y).item<float>(), 0.0f);
    return std::vector<array>{sum(square(y))};
  };
  std::vector<array> g = grad(f, 0)({x});
  expect_all_near(g[0], multiply(array(2.0f), exp(multiply(array(2.0f), x))), 1e-4);
}

TEST(Autodiff, VjpOfSeveralOutputs) {
  array x({1.0f, 2.0f});
  auto f = [](const std::vector<array>& a) {
    return std::vector<array>{square(a[0]), multiply(a[0], array(3.0f))};
  };
  auto [out, g] = vjp(f, {x}, {array({1.0f, 1.0f}), array({2.0f, 0.0f})});
  EXPECT_EQ(values(out[0]), (std::vector<double>{1, 4}));
  EXPECT_EQ(values(g[0]), (std::vector<double>{2 + 6, 4}));
}

// A layer in the shape of the model blocks: norm, causal attention, gated MLP, residuals,
// with a low-rank adapter read from a map on the query projection.
struct Block {
  array wq, wk, wv, wo, wg, wu, wd, norm;
};

array block_forward(const array& h, const Block& w, const std::map<std::string, array>& lora,
                    const std::string& tag, int heads) {
  const int L = h.shape(1), D = h.shape(2), hd = D / heads;
  array x = fast::rms_norm(h, w.norm, 1e-6f);
  array q = add(matmul(x, w.wq), matmul(matmul(x, lora.at(tag + "a")), lora.at(tag + "b")));
  auto heads_of = [&](const array& t) { return swapaxes(reshape(t, {1, L, heads, hd}), 1, 2); };
  q = fast::rope(heads_of(q), hd, false, 10000.0f, 1.0f, 0);
  array k = fast::rope(heads_of(matmul(x, w.wk)), hd, false, 10000.0f, 1.0f, 0);
  array v = heads_of(matmul(x, w.wv));
  array o = fast::scaled_dot_product_attention(q, k, v, 1.0f / std::sqrt(float(hd)), "causal");
  o = reshape(swapaxes(o, 1, 2), {1, L, D});
  array r = add(h, matmul(o, w.wo));
  array m = fast::rms_norm(r, w.norm, 1e-6f);
  return add(r, matmul(silu_gate(matmul(m, w.wg), matmul(m, w.wu)), w.wd));
}

struct Stack {
  std::vector<Block> blocks;
  std::vector<array> params;  // adapter factors, a then b per layer
};

Stack make_stack(int layers, int D, int rank) {
  random::seed(7);
  Stack s;
  const float sc = 1.0f / std::sqrt(float(D));
  for (int i = 0; i < layers; ++i) {
    Block b{randn({D, D}, sc),     randn({D, D}, sc),
            randn({D, D}, sc),     randn({D, D}, sc),
            randn({D, 2 * D}, sc), randn({D, 2 * D}, sc),
            randn({2 * D, D}, sc), add(ones({D}), randn({D}, 0.1f))};
    eval({b.wq, b.wk, b.wv, b.wo, b.wg, b.wu, b.wd, b.norm});
    s.blocks.push_back(b);
    s.params.push_back(randn({D, rank}, sc));
    s.params.push_back(randn({rank, D}, 0.1f));
  }
  eval(s.params);
  return s;
}

// Loss of the stack on h with the adapter factors as arguments 1..; each layer optionally
// checkpointed with its factors passed in and stored back into the map.
ArraysFn stack_loss(const Stack& s, bool ckpt, std::map<std::string, array>& lora,
                    std::vector<std::string>* seen_keys = nullptr) {
  return [&s, ckpt, &lora, seen_keys](const std::vector<array>& args) {
    array h = args[0];
    for (size_t i = 0; i < s.blocks.size(); ++i) {
      const std::string tag = std::to_string(i) + ".";
      lora.insert_or_assign(tag + "a", args[1 + 2 * i]);
      lora.insert_or_assign(tag + "b", args[2 + 2 * i]);
      if (!ckpt) {
        h = block_forward(h, s.blocks[i], lora, tag, 4);
        continue;
      }
      const Block& blk = s.blocks[i];
      ArraysFn layer = [&blk, &lora, tag, seen_keys](const std::vector<array>& in) {
        lora.insert_or_assign(tag + "a", in[1]);
        lora.insert_or_assign(tag + "b", in[2]);
        if (seen_keys) seen_keys->push_back(tag + (in[1].is_tracer() ? "traced" : "plain"));
        return std::vector<array>{block_forward(in[0], blk, lora, tag, 4)};
      };
      h = checkpoint(layer)({h, args[1 + 2 * i], args[2 + 2 * i]})[0];
      lora.insert_or_assign(tag + "a", args[1 + 2 * i]);
      lora.insert_or_assign(tag + "b", args[2 + 2 * i]);
    }
    return std::vector<array>{mean(square(h))};
  };
}

std::vector<int> factor_argnums(size_t n) {
  std::vector<int> a;
  for (size_t i = 1; i <= n; ++i) a.push_back(static_cast<int>(i));
  return a;
}

TEST(Autodiff, CheckpointGivesTheSameGradients) {
  const int layers = 4, D = 64, L = 48;
  Stack s = make_stack(layers, D, 8);
  array h = randn({1, L, D});
  eval(h);
  std::vector<array> args{h};
  args.insert(args.end(), s.params.begin(), s.params.end());
  std::vector<int> argnums = factor_argnums(s.params.size());
  argnums.insert(argnums.begin(), 0);

  std::map<std::string, array> lora;
  auto [v0, g0] = value_and_grad(stack_loss(s, false, lora), argnums)(args);
  eval(v0);
  eval(g0);

  std::vector<std::string> seen;
  NameCounter counter;
  std::vector<array> v1, g1;
  {
    ObserverScope scope(&counter);
    std::tie(v1, g1) = value_and_grad(stack_loss(s, true, lora, &seen), argnums)(args);
    eval(v1);
    EXPECT_EQ(counter.counts["ScaledDotProductAttention"], layers);
    eval(g1);
  }
  // The forward ran once per layer and again once per layer for the backward pass.
  EXPECT_EQ(counter.counts["ScaledDotProductAttention"], 2 * layers);
  // Each layer ran untraced in the forward pass and traced in the backward pass, and read its
  // factors from the map both times.
  ASSERT_EQ(seen.size(), 2u * layers);
  EXPECT_EQ(seen.front(), "0.plain");
  EXPECT_EQ(seen.back(), "0.traced");
  EXPECT_EQ(values(v0[0]), values(v1[0]));
  for (size_t i = 0; i < g0.size(); ++i) {
    // The recomputation repeats the same kernels on the same inputs: the same bits.
    EXPECT_EQ(values(g0[i]), values(g1[i])) << "argument " << argnums[i];
  }
}

// The stack's weights as the arguments after the factors, eight per layer.
std::vector<array> block_arrays(const Block& b) {
  return {b.wq, b.wk, b.wv, b.wo, b.wg, b.wu, b.wd, b.norm};
}

// Loss of the stack on args[0] where the factors and then every weight are arguments, stored
// into `live` (as a training run stores its trained weights into the model's weight map) and
// read back from there by each layer, which takes only h and its factors as inputs.
ArraysFn stack_loss_reading_weights(size_t layers, bool ckpt, std::vector<Block>& live,
                                    std::map<std::string, array>& lora) {
  return [layers, ckpt, &live, &lora](const std::vector<array>& args) {
    const size_t w0 = 1 + 2 * layers;
    for (size_t i = 0; i < layers; ++i) {
      const array* a = &args[w0 + 8 * i];
      live[i] = Block{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]};
    }
    array h = args[0];
    for (size_t i = 0; i < layers; ++i) {
      const std::string tag = std::to_string(i) + ".";
      lora.insert_or_assign(tag + "a", args[1 + 2 * i]);
      lora.insert_or_assign(tag + "b", args[2 + 2 * i]);
      const std::vector<Block>* blocks = &live;
      ArraysFn layer = [blocks, i, &lora, tag](const std::vector<array>& in) {
        lora.insert_or_assign(tag + "a", in[1]);
        lora.insert_or_assign(tag + "b", in[2]);
        return std::vector<array>{block_forward(in[0], (*blocks)[i], lora, tag, 4)};
      };
      std::vector<array> in{h, args[1 + 2 * i], args[2 + 2 * i]};
      h = (ckpt ? checkpoint(layer)(in) : layer(in))[0];
      lora.insert_or_assign(tag + "a", args[1 + 2 * i]);
      lora.insert_or_assign(tag + "b", args[2 + 2 * i]);
    }
    return std::vector<array>{mean(square(h))};
  };
}

TEST(Autodiff, CheckpointGivesGradientsToTheArraysItsFunctionReads) {
  const int layers = 3, D = 32, L = 24;
  Stack s = make_stack(layers, D, 4);
  array h = randn({1, L, D});
  eval(h);
  std::vector<array> args{h};
  args.insert(args.end(), s.params.begin(), s.params.end());
  for (const Block& b : s.blocks) {
    for (const array& w : block_arrays(b)) args.push_back(w);
  }
  const int w0 = 1 + 2 * layers;
  std::vector<int> factors = factor_argnums(s.params.size());
  std::vector<int> weights;
  for (int i = w0; i < static_cast<int>(args.size()); ++i) weights.push_back(i);
  std::vector<int> all = factors;
  all.insert(all.end(), weights.begin(), weights.end());
  std::vector<int> with_input = weights;
  with_input.insert(with_input.begin(), 0);
  // The first layer's input is traced only in the last case: without it, that layer's
  // checkpoint has no traced argument at all and only reads traced weights.
  const struct {
    const char* name;
    std::vector<int> argnums;
  } cases[] = {{"factors", factors},
               {"weights", weights},
               {"factors and weights", all},
               {"input and weights", with_input}};
  for (const auto& c : cases) {
    std::vector<std::vector<double>> grads[2];
    for (int ckpt = 0; ckpt < 2; ++ckpt) {
      std::vector<Block> live = s.blocks;
      std::map<std::string, array> lora;
      auto [v, g] = value_and_grad(stack_loss_reading_weights(layers, ckpt == 1, live, lora),
                                   c.argnums)(args);
      eval(v);
      eval(g);
      for (const array& x : g) grads[ckpt].push_back(values(x));
    }
    ASSERT_EQ(grads[0].size(), c.argnums.size());
    for (size_t i = 0; i < c.argnums.size(); ++i) {
      const std::vector<double>& plain = grads[0][i];
      EXPECT_TRUE(std::any_of(plain.begin(), plain.end(), [](double x) { return x != 0.0; }))
          << c.name << ", argument " << c.argnums[i];
      EXPECT_EQ(plain, grads[1][i]) << c.name << ", argument " << c.argnums[i];
    }
  }
}

TEST(Autodiff, CheckpointedBackwardKeepsLessMemory) {
  const int layers = 6, D = 128, L = 256;
  Stack s = make_stack(layers, D, 8);
  array h = randn({1, L, D});
  eval(h);
  std::vector<array> args{h};
  args.insert(args.end(), s.params.begin(), s.params.end());
  std::vector<int> argnums = factor_argnums(s.params.size());
  size_t peaks[2];
  for (int ckpt = 0; ckpt < 2; ++ckpt) {
    std::map<std::string, array> lora;
    clear_cache();
    const size_t before = get_active_memory();
    reset_peak_memory();
    {
      auto [v, g] = value_and_grad(stack_loss(s, ckpt == 1, lora), argnums)(args);
      eval(v);
      eval(g);
    }
    lora.clear();
    peaks[ckpt] = get_peak_memory() - before;
    std::printf("backward peak, %s: %.1f MB\n", ckpt ? "checkpointed" : "plain",
                peaks[ckpt] / 1048576.0);
  }
  EXPECT_LT(peaks[1] * 2, peaks[0]);
}

// With every weight differentiated (read from a map, as in full fine-tuning), each layer's
// weight gradients are finished before the next layer is recomputed, so that beyond the
// gradients themselves about one layer's activations are alive.
TEST(Autodiff, CheckpointedBackwardOfWeightsKeepsOneLayerAlive) {
  const int layers = 6, D = 128, L = 256;
  Stack s = make_stack(layers, D, 4);
  array h = randn({1, L, D});
  eval(h);
  std::vector<array> args{h};
  args.insert(args.end(), s.params.begin(), s.params.end());
  size_t grad_bytes = 0;
  std::vector<int> argnums;
  for (const Block& b : s.blocks) {
    for (const array& w : block_arrays(b)) {
      argnums.push_back(static_cast<int>(args.size()));
      args.push_back(w);
      grad_bytes += w.nbytes();
    }
  }
  size_t beyond[2];
  for (int ckpt = 0; ckpt < 2; ++ckpt) {
    std::vector<Block> live = s.blocks;
    std::map<std::string, array> lora;
    clear_cache();
    const size_t before = get_active_memory();
    reset_peak_memory();
    {
      auto [v, g] =
          value_and_grad(stack_loss_reading_weights(layers, ckpt == 1, live, lora), argnums)(args);
      eval(v);
      eval(g);
    }
    beyond[ckpt] = get_peak_memory() - before - grad_bytes;
    std::printf("backward peak beyond the weight gradients, %s: %.1f MB\n",
                ckpt ? "checkpointed" : "plain", beyond[ckpt] / 1048576.0);
  }
  EXPECT_LT(beyond[1] * 2, beyond[0]);
}

TEST(Autodiff, ValuesThenGradientsRunEachForwardNodeOnce) {
  random::seed(3);
  array x = random::normal({16, 32});
  array w = random::normal({32, 32});
  eval(x, w);
  auto f = [](const std::vector<array>& a) {
    array y = tanh(matmul(a[0], a[1]));
    return std::vector<array>{sum(exp(fast::rms_norm(y, std::nullopt, 1e-5f)))};
  };
  NameCounter counter;
  ObserverScope scope(&counter);
  auto [v, g] = value_and_grad(f, {1})({x, w});
  eval(v);
  eval(g);
  EXPECT_EQ(counter.counts["Tanh"], 1);
  EXPECT_EQ(counter.counts["RMSNorm"], 1);
  EXPECT_EQ(counter.counts["Matmul"], 1 + 1);  // the forward product and dW
}

TEST(Autodiff, HundredStepsKeepActiveMemoryFlat) {
  random::seed(5);
  array x = random::normal({32, 64});
  array w = multiply(random::normal({64, 64}), array(0.1f));
  array b = zeros({64});
  eval(x, w, b);
  auto loss = [&x](const std::vector<array>& p) {
    array y = tanh(add(matmul(x, p[0]), p[1]));
    return std::vector<array>{mean(square(y))};
  };
  auto vg = value_and_grad(loss, {0, 1});
  std::vector<size_t> active;
  for (int step = 0; step < 100; ++step) {
    auto [v, g] = vg({w, b});
    eval(v);
    eval(g);
    // A lazy update: the next step's forward evaluates it.
    w = subtract(w, multiply(g[0], array(0.1f)));
    b = subtract(b, multiply(g[1], array(0.1f)));
    eval(w, b);
    active.push_back(get_active_memory());
  }
  for (size_t i = 2; i < active.size(); ++i) EXPECT_EQ(active[i], active[1]) << "step " << i;
  EXPECT_FALSE(w.has_primitive());
}

TEST(Autodiff, QuantizedBackwardReadsPackedWeights) {
  random::seed(9);
  array wf = random::normal({512, 256});
  std::vector<array> q = quantize(wf, 64, 4);
  array x = random::normal({8, 256});
  eval(q);
  eval(x);
  auto f = [&q](const std::vector<array>& a) {
    return std::vector<array>{sum(square(quantized_matmul(a[0], q[0], q[1], q[2], true, 64, 4)))};
  };
  NameCounter counter;
  ObserverScope scope(&counter);
  auto [v, g] = value_and_grad(f, 0)({x});
  eval(v);
  const size_t before = get_active_memory();
  reset_peak_memory();
  eval(g);
  const size_t dequantised = 512 * 256 * 4;
  EXPECT_LT(get_peak_memory() - before, dequantised / 4);
  EXPECT_EQ(counter.counts["Dequantize"], 0);
  // Against the product with the dequantised weights.
  array wd = dequantize(q[0], q[1], q[2], 64, 4);
  array y = matmul(x, transpose(wd));
  expect_all_near(g[0], matmul(multiply(array(2.0f), y), wd), 1e-5);
}

}  // namespace
}  // namespace tensor
