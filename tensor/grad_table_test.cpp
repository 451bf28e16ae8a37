// Every gradient rule against torch.autograd (the table written by
// testdata/make_grad_fixtures.py) and against central finite differences, in float32 and
// bfloat16 (and float64 where the op computes in it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "tensor/op_table_test_util.h"
#include "tensor/tensor.h"

namespace tensor {
namespace {

using testing::fixture;
using testing::hex_doubles;
using testing::values;
using Fn = std::function<array(const std::vector<array>&)>;

// Maps each case name of the fixture to the function under test, which takes the case's inputs in
// order. The function must return a single array, because loss_of weighs one output, so rules with
// several outputs concatenate them. A new entry also needs a case in the table, or the size check
// fails.
const std::map<std::string, Fn>& rules() {
  static const std::map<std::string, Fn> m = {
      {"add", [](auto& x) { return add(x[0], x[1]); }},
      {"subtract", [](auto& x) { return subtract(x[0], x[1]); }},
      {"multiply", [](auto& x) { return multiply(x[0], x[1]); }},
      {"divide", [](auto& x) { return divide(x[0], x[1]); }},
      {"negative", [](auto& x) { return negative(x[0]); }},
      {"square", [](auto& x) { return square(x[0]); }},
      {"sqrt", [](auto& x) { return sqrt(x[0]); }},
      {"rsqrt", [](auto& x) { return rsqrt(x[0]); }},
      {"exp", [](auto& x) { return exp(x[0]); }},
      {"log", [](auto& x) { return log(x[0]); }},
      {"log1p", [](auto& x) { return log1p(x[0]); }},
      {"sigmoid", [](auto& x) { return sigmoid(x[0]); }},
      {"tanh", [](auto& x) { return tanh(x[0]); }},
      {"abs", [](auto& x) { return abs(x[0]); }},
      {"power", [](auto& x) { return power(x[0], x[1]); }},
      {"maximum", [](auto& x) { return maximum(x[0], x[1]); }},
      {"minimum", [](auto& x) { return minimum(x[0], x[1]); }},
      {"clip",
       [](auto& x) { return clip(x[0], array(-0.7, x[0].dtype()), array(0.7, x[0].dtype())); }},
      {"where", [](auto& x) { return where(greater(x[0], zeros_like(x[0])), x[1], x[2]); }},
      {"astype",
       [](auto& x) {
         // Multiplying the cast by x itself gives x two paths to the loss, one through the cast.
         // For bfloat16 the cast really widens, so its cotangent has to be narrowed and added to
         // the direct one.
         array w = astype(x[0], x[0].dtype() == float64 ? float64 : float32);
         return multiply(w, x[0]);
       }},
      {"silu_gate", [](auto& x) { return silu_gate(x[0], x[1]); }},
      {"reshape",
       [](auto& x) {
         return multiply(reshape(x[0], {3, 4}), arange(4.0));
       }},
      {"transpose",
       [](auto& x) {
         return transpose(x[0], {2, 0, 1});
       }},
      {"swapaxes", [](auto& x) { return swapaxes(x[0], 0, 2); }},
      {"expand_squeeze", [](auto& x) { return expand_dims(squeeze(x[0], 1), 0); }},
      {"flatten", [](auto& x) { return flatten(x[0], 1); }},
      {"broadcast_to",
       [](auto& x) {
         return broadcast_to(x[0], {2, 3, 4});
       }},
      {"slice",
       [](auto& x) {
         // Picks rows 1 and 3 and columns 0 and 3. Both axes have a step above 1 and the first a
         // nonzero start, which exercises the interleaving and the padding of the slice rule.
         return slice(x[0], {1, 0}, {4, 6}, {2, 3});
       }},
      {"concatenate",
       [](auto& x) {
         return concatenate({x[0], x[1]}, 1);
       }},
      {"concatenate_append",
       [](auto& x) {
         return concatenate({x[0], x[1]}, 1);
       }},
      {"stack",
       [](auto& x) {
         return stack({x[0], x[1]}, 1);
       }},
      {"split",
       [](auto& x) {
         // The middle piece is dropped and the other two swapped. The gradient must therefore be
         // zero in the middle third and follow the new order elsewhere.
         std::vector<array> p = split(x[0], 3, 1);
         return concatenate({p[2], p[0]}, 1);
       }},
      {"repeat", [](auto& x) { return repeat(x[0], 2, 1); }},
      {"tile",
       [](auto& x) {
         return tile(x[0], {2, 2});
       }},
      {"take", [](auto& x) { return take(x[0], x[1], 0); }},
      {"take_axis1", [](auto& x) { return take(x[0], x[1], 1); }},
      {"take_along_axis", [](auto& x) { return take_along_axis(x[0], x[1], 1); }},
      {"sum", [](auto& x) { return sum(x[0], 1); }},
      {"mean",
       [](auto& x) {
         return mean(x[0], {0, 1}, true);
       }},
      {"max", [](auto& x) { return max(x[0], 1); }},
      {"logsumexp", [](auto& x) { return logsumexp(x[0], 1); }},
      {"logsumexp_axis0", [](auto& x) { return logsumexp(x[0], 0); }},
      {"softmax", [](auto& x) { return softmax(x[0], 1); }},
      {"softmax_axis0", [](auto& x) { return softmax(x[0], 0); }},
      {"cumsum", [](auto& x) { return cumsum(x[0], 1); }},
      {"cumsum_reverse", [](auto& x) { return cumsum(x[0], 1, true); }},
      {"matmul", [](auto& x) { return matmul(x[0], x[1]); }},
      {"addmm", [](auto& x) { return addmm(x[0], x[1], x[2], 0.5f, 2.0f); }},
      {"gather_mm", [](auto& x) { return gather_mm(x[0], x[1], x[2], x[3]); }},
      {"quantized_matmul",
       [](auto& x) {
         // The table holds the plain matrix and quantizing happens inside the function, so the
         // three arrays passed on always agree with the group size and bit width given to the
         // product.
         std::vector<array> q = quantize(x[1], 32, 4);
         return quantized_matmul(x[0], q[0], q[1], q[2], true, 32, 4);
       }},
      {"gather_qmm",
       [](auto& x) {
         std::vector<array> q = quantize(x[1], 32, 4);
         return gather_qmm(x[0], q[0], q[1], q[2], x[2], x[3], true, 32, 4);
       }},
      {"rms_norm", [](auto& x) { return fast::rms_norm(x[0], x[1], 1e-5f); }},
      {"add_rms_norm",
       [](auto& x) {
         // Both results are joined on the last axis, so a single weights array gives each its own
         // cotangent.
         auto [h, n] = fast::add_rms_norm(x[0], x[1], x[2], 1e-5f);
         return concatenate({h, n}, -1);
       }},
      {"quantized_matmul_group",
       [](auto& x) {
         std::vector<array> q1 = quantize(x[1], 32, 4), q2 = quantize(x[2], 32, 4);
         std::vector<array> y =
             quantized_matmul_group(x[0], {{q1[0], q1[1], q1[2]}, {q2[0], q2[1], q2[2]}}, 32, 4);
         return concatenate(y, -1);
       }},
      {"layer_norm", [](auto& x) { return fast::layer_norm(x[0], x[1], x[2], 1e-5f); }},
      {"rope", [](auto& x) { return fast::rope(x[0], 8, false, 10000.0f, 1.0f, 3); }},
      {"rope_traditional", [](auto& x) { return fast::rope(x[0], 4, true, 10000.0f, 0.5f, 1); }},
      {"attention",
       [](auto& x) { return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.5f); }},
      {"attention_causal",
       [](auto& x) {
         return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.5f, "causal");
       }},
      {"attention_additive",
       [](auto& x) {
         return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.5f, "array", x[3]);
       }},
      {"attention_grouped",
       [](auto& x) {
         return fast::scaled_dot_product_attention(x[0], x[1], x[2], 0.5f, "causal");
       }},
      {"conv1d", [](auto& x) { return conv1d(x[0], x[1], 2, 1, 1, 2); }},
      {"conv1d_depthwise", [](auto& x) { return conv1d(x[0], x[1], 1, 2, 2, 3); }},
  };
  return m;
}

// One row of the table. is_int runs parallel to shapes, and argnums indexes the same list. The
// initial weights value is only a filler, replaced before the loss is built.
struct Case {
  std::string name;
  std::vector<Shape> shapes;
  std::vector<bool> is_int;
  std::vector<int> argnums;
  bool f64;
  array weights{0.0};
};

std::vector<array> case_inputs(const Case& c, const nlohmann::json& d, Dtype dtype) {
  std::vector<array> in;
  for (size_t i = 0; i < c.shapes.size(); ++i) {
    // Values are read as doubles and rounded once to the wanted dtype, so the runs in different
    // widths start from the same numbers. Index inputs become int32 whatever the dtype.
    std::vector<double> v = hex_doubles(d["inputs"][i]);
    array a(v.begin(), c.shapes[i], float64);
    in.push_back(astype(a, c.is_int[i] ? int32 : dtype));
  }
  return in;
}

// sum(f(x) * R) in the inputs' float width (float32 for half floats).
ArraysFn loss_of(const Fn& f, const array& weights, Dtype acc) {
  // The gradient of sum(f(x) * R) is the rule applied to the cotangent R, so one scalar loss tests
  // a whole array output. The captures are copies, which keeps the returned function valid after
  // the caller's variables are gone.
  return [f, weights, acc](const std::vector<array>& x) {
    array y = astype(f(x), acc);
    return std::vector<array>{sum(multiply(y, astype(weights, acc)))};
  };
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel,
                  const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  // The allowance is partly relative to the element and partly to the largest one, so entries near
  // zero are not held to their own tiny size. With a largest value of 2 and rel 1e-5, an expected
  // 0 may be off by 2e-5. The floor of 1e-3 keeps an all-zero expectation from demanding exact
  // equality.
  const double scale = std::max(max_abs(want), 1e-3);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], rel * (std::fabs(want[i]) + scale)) << label << " at " << i;
  }
}

// Central differences of the loss in `dtype` with step h, for every element of input k.
std::vector<double> finite_differences(const ArraysFn& loss, std::vector<array> x, int k,
                                       double h) {
  // x is taken by value, so replacing x[k] does not disturb the caller's inputs.
  const Dtype dt = x[k].dtype();
  std::vector<double> base = values(x[k]);
  std::vector<double> out(base.size());
  for (size_t i = 0; i < base.size(); ++i) {
    auto at = [&](double delta) {
      // Each probe starts again from base, so only element i is shifted and no earlier shift
      // remains. The sum is formed in double and then rounded to the input's dtype.
      std::vector<double> v = base;
      v[i] += delta;
      x[k] = astype(array(v.begin(), x[k].shape(), float64), dt);
      return values(loss(x)[0])[0];
    };
    // The symmetric difference cancels the second-order term, leaving an error that shrinks with h
    // squared. It costs two full evaluations of the loss per element.
    out[i] = (at(h) - at(-h)) / (2 * h);
  }
  return out;
}

TEST(GradTable, EveryRuleMatchesTorchAndFiniteDifferences) {
  nlohmann::json table = fixture("grad_table.json");
  const auto& fns = rules();
  // Together with the lookup below, this catches a rule without a case as well as a case without a
  // rule, provided the names in the table are distinct.
  ASSERT_EQ(table["cases"].size(), fns.size());
  size_t compared = 0;
  for (const auto& j : table["cases"]) {
    Case c;
    c.name = j["name"];
    SCOPED_TRACE(c.name);
    auto it = fns.find(c.name);
    ASSERT_NE(it, fns.end());
    for (auto& s : j["shapes"]) c.shapes.push_back(s.get<Shape>());
    c.is_int = j["int"].get<std::vector<bool>>();
    c.argnums = j["argnums"].get<std::vector<int>>();
    c.f64 = j["f64"];
    std::vector<double> w = hex_doubles(j["weights"]["data"]);
    c.weights = array(w.begin(), j["weights"]["shape"].get<Shape>(), float64);

    for (Dtype dtype : {float32, bfloat16}) {
      const std::string dname = dtype_name(dtype);
      const nlohmann::json& d = j["dtypes"][dname];
      std::vector<array> x = case_inputs(c, d, dtype);
      // The loss is summed in float32 for bfloat16 too, so the comparison measures the op and its
      // rule and not the rounding of the final sum.
      ArraysFn loss = loss_of(it->second, c.weights, float32);
      auto [vals, grads] = value_and_grad(loss, c.argnums)(x);
      eval(vals);
      eval(grads);
      for (size_t a = 0; a < c.argnums.size(); ++a) {
        const std::string label = c.name + " " + dname + " d/dx" + std::to_string(c.argnums[a]);
        // Several rules return float32 for half-float inputs, so this checks that the gradient was
        // cast back to the input's dtype.
        EXPECT_EQ(grads[a].dtype(), dtype) << label;
        EXPECT_EQ(grads[a].shape(), x[c.argnums[a]].shape()) << label;
        std::vector<double> got = values(grads[a]);
        compared += got.size();
        // Setting this variable prints the first element of each gradient beside the expected one.
        // It does not affect the checks.
        if (std::getenv("GRAD_TABLE_SHOW")) {
          std::printf("%s: %g vs %g\n", label.c_str(), got[0], hex_doubles(d["grads"][a])[0]);
        }
        // float32 within 1e-5 relative; bfloat16 within a few of its roundings.
        expect_close(got, hex_doubles(d["grads"][a]), dtype == float32 ? 1e-5 : 3e-2,
                     label + " vs torch");
        // bfloat16 is left out because its spacing just above 1 is about 0.008, close to the step
        // of 0.01, so the differences would be mostly rounding. Cases marked f64 get their finite
        // differences in the float64 block instead.
        if (dtype == float32 && !c.f64) {
          // Finite differences of the float32 kernels with a step of 1e-2.
          expect_close(finite_differences(loss, x, c.argnums[a], 1e-2), got, 2e-3,
                       label + " vs finite differences");
        }
      }
    }
    // The float32 entry is used again for both inputs and expected gradients. Its numbers are read
    // as doubles, and the limit of 1e-10 holds only if they were stored to that precision.
    if (c.f64) {
      // The same rules in float64, against finite differences with a step of 1e-6.
      std::vector<array> x = case_inputs(c, j["dtypes"]["float32"], float64);
      ArraysFn loss = loss_of(it->second, c.weights, float64);
      std::vector<array> grads = grad(loss, c.argnums)(x);
      for (size_t a = 0; a < c.argnums.size(); ++a) {
        const std::string label = c.name + " float64 d/dx" + std::to_string(c.argnums[a]);
        std::vector<double> got = values(grads[a]);
        compared += got.size();
        expect_close(got, hex_doubles(j["dtypes"]["float32"]["grads"][a]), 1e-10,
                     label + " vs torch");
        // With a step of 1e-6 the truncation error is near 1e-12 and the rounding error near 1e-10
        // for values around 1, both well inside 1e-7.
        expect_close(finite_differences(loss, x, c.argnums[a], 1e-6), got, 1e-7,
                     label + " vs finite differences");
      }
    }
  }
}

}  // namespace
}  // namespace tensor
