// Gradient rules (vector-Jacobian products) of the elementwise, shape, indexing and reduction
// primitives. Each returns one cotangent per entry of argnums, of that input's shape; the
// caller casts it to the input's dtype.
#include <cmath>
#include <numeric>

#include "tensor/detail/autodiff.h"
#include "tensor/detail/op_primitives.h"
#include "tensor/detail/primitives.h"
#include "tensor/elementwise.h"
#include "tensor/indexing.h"
#include "tensor/ops.h"
#include "tensor/reduce.h"

namespace tensor::detail {

namespace {

using Arrays = std::vector<array>;

// Gives 1, -1 or 0. Both comparisons are false at zero, so abs has gradient 0 there.
array sign_of(const array& a) {
  return subtract(astype(greater(a, zeros_like(a)), a.dtype()),
                  astype(less(a, zeros_like(a)), a.dtype()));
}

// A scalar in the arithmetic dtype of `like` (float32 for half floats, so no extra rounding).
array scalar_for(double v, const array& like) {
  return array(v, like.dtype() == float64 ? float64 : float32);
}

// Zeros of `shape` with `g` placed at start + i * step along each axis (positive steps).
array pad_strided(const array& g, const Shape& shape, const Shape& start, const Shape& step) {
  // r starts as g and reaches the target extent one axis at a time, so later axes already see the
  // earlier ones padded.
  array r = g;
  for (int ax = 0; ax < r.ndim(); ++ax) {
    const int n = r.shape(ax);
    const int st = step[ax];
    if (st < 1) throw std::invalid_argument("[Slice] vjp needs positive slice steps.");
    // An empty axis skips the interleaving, since (n - 1) * st + 1 would be negative. The padding
    // below then fills the whole extent with zeros.
    if (st > 1 && n > 0) {
      // Interleave st - 1 zero rows after each row, then cut the trailing ones.
      Shape sh = r.shape();
      sh.insert(sh.begin() + ax + 1, 1);
      array e = reshape(r, sh);
      Shape zs = sh;
      zs[ax + 1] = st - 1;
      e = concatenate({e, zeros(zs, r.dtype())}, ax + 1);
      Shape merged = r.shape();
      merged[ax] = n * st;
      e = reshape(e, merged);
      Shape b(r.ndim(), 0), t = merged;
      // The zeros after the last row must go, as they may run past the target. With extent 4,
      // start 1, step 2 and two rows, the merged length is 4, which after one leading zero would
      // reach 5. Cut to 3, it fits exactly.
      t[ax] = (n - 1) * st + 1;
      r = slice(e, b, t);
    }
    const int before = start[ax];
    // Measured after interleaving, so r.shape(ax) is already the spread-out length.
    const int after = shape[ax] - before - r.shape(ax);
    std::vector<array> parts;
    if (before > 0) {
      Shape z = r.shape();
      z[ax] = before;
      parts.push_back(zeros(z, r.dtype()));
    }
    parts.push_back(r);
    if (after > 0) {
      Shape z = r.shape();
      z[ax] = after;
      parts.push_back(zeros(z, r.dtype()));
    }
    if (parts.size() > 1) r = concatenate(parts, ax);
  }
  return r;
}

// Half floats are summed in float32 where several cotangents meet (repeated indices).
Dtype sum_dtype(Dtype d) { return d == float16 || d == bfloat16 ? float32 : d; }

// Adds the rows of `g` (shape a.shape[:axis] + [K] + a.shape[axis+1:]) into zeros of `shape`
// at the K positions `idx` along axis.
array scatter_rows(const array& g_in, const array& idx, const Shape& shape, int axis) {
  // The result keeps this wider dtype. Narrowing back to the input's dtype is left to the caller.
  const array g = astype(g_in, sum_dtype(g_in.dtype()));
  // K is the total number of indices, so an index array of several dimensions is flattened here,
  // and g is reshaped to match at the end.
  const int k = static_cast<int>(idx.size());
  Shape gs = shape;
  gs[axis] = k;
  Shape ishape(shape.size(), 1);
  ishape[axis] = k;
  // ScatterAxis wants one index per element, so the K positions are repeated across all the other
  // axes.
  array i = broadcast_to(reshape(idx, ishape), gs);
  // The adding mode matters for repeats: with indices {2, 2}, row 2 receives the sum of both rows
  // of g, not just the last one.
  return array(shape, g.dtype(), std::make_shared<ScatterAxis>(to_stream({}), axis, true),
               {zeros(shape, g.dtype()), i, reshape(g, gs)});
}

}  // namespace

// --- elementwise ---------------------------------------------------------------------------

Arrays Unary::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>&,
                  const Arrays& outputs) {
  const array& x = primals[0];
  const array& g = cotangents[0];
  const array& y = outputs[0];
  // Where the derivative is simpler in terms of the result, the rule reuses y instead of computing
  // the function again, as for exp, sigmoid and tanh.
  switch (op_) {
    case UnaryOp::negative:
      return {negative(g)};
    case UnaryOp::square:
      return {multiply(g, multiply(scalar_for(2.0, x), x))};
    case UnaryOp::abs:
      return {multiply(g, sign_of(x))};
    case UnaryOp::sqrt:
      // The slope is 1 / (2y). At x = 4, y = 2 and the cotangent is divided by 4.
      return {divide(g, multiply(scalar_for(2.0, y), y))};
    case UnaryOp::rsqrt:
      // y / x stands for x to the power -1.5. At x = 4, y = 0.5 and the factor is -0.5 * 0.125 =
      // -0.0625.
      return {multiply(g, multiply(scalar_for(-0.5, x), divide(y, x)))};
    case UnaryOp::exp:
      return {multiply(g, y)};
    case UnaryOp::log:
      return {divide(g, x)};
    case UnaryOp::log1p:
      return {divide(g, add(scalar_for(1.0, x), x))};
    case UnaryOp::sigmoid:
      return {multiply(g, multiply(y, subtract(scalar_for(1.0, y), y)))};
    case UnaryOp::tanh:
      return {multiply(g, subtract(scalar_for(1.0, y), square(y)))};
    case UnaryOp::erf:
      return {
          multiply(g, multiply(scalar_for(2.0 / std::sqrt(M_PI), x), exp(negative(square(x)))))};
    case UnaryOp::sin:
      return {multiply(g, cos(x))};
    case UnaryOp::cos:
      return {negative(multiply(g, sin(x)))};
    case UnaryOp::arccos:
      return {negative(divide(g, sqrt(subtract(scalar_for(1.0, x), square(x)))))};
    default:
      // An op without a case throws, so a missing rule cannot pass as a zero gradient.
      throw std::invalid_argument(std::string("[") + name() + "] Has no gradient.");
  }
}

Arrays Binary::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>& argnums,
                   const Arrays& outputs) {
  const array& a = primals[0];
  const array& b = primals[1];
  const array& g = cotangents[0];
  const array& y = outputs[0];
  Arrays out;
  // Each r is first formed in the shape of the output, and only the last step of the loop brings
  // it to the operand's own shape.
  for (int arg : argnums) {
    const bool first = arg == 0;
    array r = g;
    switch (op_) {
      case BinaryOp::add:
        break;
      case BinaryOp::subtract:
        r = first ? g : negative(g);
        break;
      case BinaryOp::multiply:
        r = multiply(g, first ? b : a);
        break;
      case BinaryOp::divide:
        // The slope in b is -a / b^2, written as -y / b to reuse the quotient. For a = 6, b = 3 it
        // is -2 / 3.
        r = first ? divide(g, b) : negative(divide(multiply(g, y), b));
        break;
      case BinaryOp::maximum:
      case BinaryOp::minimum: {
        // The larger (smaller) operand takes the cotangent; ties split it evenly.
        const array& self = first ? a : b;
        const array& other = first ? b : a;
        array wins = op_ == BinaryOp::maximum ? greater(self, other) : less(self, other);
        // The weight is 1 for the winner, 0.5 on a tie and 0 for the loser, so the two operands'
        // shares add up to g.
        array w =
            add(astype(wins, float32), multiply(astype(equal(self, other), float32), array(0.5f)));
        r = multiply(g, w);
        break;
      }
      case BinaryOp::power:
        if (first) {
          r = multiply(g, multiply(b, power(a, subtract(b, scalar_for(1.0, b)))));
        } else {
          array t = multiply(y, log(a));
          // At a = 0 the log is -inf. The term would be NaN for b > 0, where y is 0, and -inf for
          // b = 0, where y is 1. Both are replaced by zero.
          array zero_base = logical_and(equal(a, zeros_like(a)), greater_equal(b, zeros_like(b)));
          r = multiply(g, where(zero_base, zeros_like(t), t));
        }
        break;
      case BinaryOp::remainder:
        // Away from the jumps, remainder is a - floor(a / b) * b, so the slope in b is minus the
        // floored quotient: -2 for a = 7, b = 3.
        r = first ? g : negative(multiply(g, floor_divide(a, b)));
        break;
      case BinaryOp::floor_divide:
        // The quotient is piecewise constant, so both operands get zero.
        r = zeros_like(g);
        break;
      default:
        throw std::invalid_argument(std::string("[") + name() + "] Has no gradient.");
    }
    // An operand of shape [3] used against [2, 3] has a cotangent of shape [2, 3] at this point
    // and must get back one of shape [3].
    out.push_back(unbroadcast(r, primals[arg].shape()));
  }
  return out;
}

Arrays SiluGate::vjp(const Arrays& primals, const Arrays& cotangents,
                     const std::vector<int>& argnums, const Arrays&) {
  // Here g is the gate input and c the cotangent, unlike in the other rules. Everything is
  // computed in float32, and the caller casts the result back.
  const array g = astype(primals[0], float32);
  const array u = astype(primals[1], float32);
  const array c = astype(cotangents[0], float32);
  const array s = sigmoid(g);
  Arrays out;
  for (int arg : argnums) {
    if (arg == 0) {
      // d/dg g * sigmoid(g) = s * (1 + g * (1 - s))
      array d = multiply(s, add(array(1.0f), multiply(g, subtract(array(1.0f), s))));
      out.push_back(multiply(c, multiply(d, u)));
    } else {
      out.push_back(multiply(c, multiply(g, s)));
    }
  }
  return out;
}

Arrays Select::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>& argnums,
                   const Arrays&) {
  const array& cond = primals[0];
  const array& g = cotangents[0];
  Arrays out;
  for (int arg : argnums) {
    array z = zeros_like(g);
    // Each branch keeps g where it was chosen and gets zero elsewhere, so before unbroadcast the
    // two branch gradients add up to g.
    array r = arg == 1 ? where(cond, g, z) : where(cond, z, g);
    out.push_back(unbroadcast(r, primals[arg].shape()));
  }
  return out;
}

// --- shape ---------------------------------------------------------------------------------

Arrays AsType::vjp(const Arrays&, const Arrays& cotangents, const std::vector<int>&,
                   const Arrays&) {
  // Passed on in the output's dtype. The caller's cast to the input's dtype completes the rule.
  return {cotangents[0]};
}

Arrays Copy::vjp(const Arrays&, const Arrays& cotangents, const std::vector<int>&, const Arrays&) {
  return {cotangents[0]};
}

Arrays Contiguous::vjp(const Arrays&, const Arrays& cotangents, const std::vector<int>&,
                       const Arrays&) {
  return {cotangents[0]};
}

Arrays Broadcast::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>&,
                      const Arrays&) {
  return {unbroadcast(cotangents[0], primals[0].shape())};
}

Arrays Reshape::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>&,
                    const Arrays&) {
  return {reshape(cotangents[0], primals[0].shape())};
}

Arrays Transpose::vjp(const Arrays&, const Arrays& cotangents, const std::vector<int>&,
                      const Arrays&) {
  std::vector<int> inv(axes_.size());
  // Builds the inverse permutation. For axes {2, 0, 1} it is {1, 2, 0}, which sends each output
  // axis back to where it came from.
  for (size_t i = 0; i < axes_.size(); ++i) inv[axes_[i]] = static_cast<int>(i);
  return {transpose(cotangents[0], inv)};
}

Arrays Slice::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>&,
                  const Arrays&) {
  return {pad_strided(cotangents[0], primals[0].shape(), start_, step_)};
}

Arrays Split::vjp(const Arrays&, const Arrays& cotangents, const std::vector<int>&, const Arrays&) {
  // A split has one cotangent per piece, in order, so joining them along the same axis rebuilds
  // the input's shape.
  return {concatenate(cotangents, axis_)};
}

Arrays Concatenate::vjp(const Arrays& primals, const Arrays& cotangents,
                        const std::vector<int>& argnums, const Arrays&) {
  const array& g = cotangents[0];
  // Running offsets along the axis, one more than there are inputs. Widths 2 and 3 give {0, 2, 5},
  // so input 1 takes [2, 5). All inputs are counted, even those not in argnums, or later offsets
  // would shift.
  std::vector<int> starts{0};
  for (auto& p : primals) starts.push_back(starts.back() + p.shape(axis_));
  Arrays out;
  for (int arg : argnums) {
    Shape b(g.ndim(), 0), e = g.shape();
    b[axis_] = starts[arg];
    e[axis_] = starts[arg + 1];
    out.push_back(slice(g, b, e));
  }
  return out;
}

Arrays Repeat::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>&,
                   const Arrays&) {
  const array& x = primals[0];
  Shape sh = x.shape();
  // The repeated axis is split into (n, repeats), which puts the copies of one element side by
  // side. An input {a, b} repeated twice gives {a, a, b, b}, and summing the new axis adds each
  // pair.
  sh.insert(sh.begin() + axis_ + 1, repeats_);
  return {reshape(sum(reshape(cotangents[0], sh), axis_ + 1), x.shape())};
}

// --- reductions ----------------------------------------------------------------------------

Arrays Reduce::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>&,
                   const Arrays& outputs) {
  const array& x = primals[0];
  const array& g = cotangents[0];
  const array& y = outputs[0];
  switch (op_) {
    case ReduceOp::sum:
      // Spreading g over the input relies on the reduced axes still being present in it with size
      // 1.
      return {broadcast_to(g, x.shape())};
    case ReduceOp::prod:
      return {divide(multiply(broadcast_to(g, x.shape()), y), x)};
    case ReduceOp::max:
    case ReduceOp::min: {
      // Shared evenly between the elements that reach the extreme.
      array hit = astype(equal(x, y), float32);
      // The reduced axes are kept so that count lines up with hit. For the maximum of {1, 3, 3},
      // count is 2 and each 3 receives half of g.
      array count = sum(hit, axes_, true);
      return {multiply(g, divide(hit, count))};
    }
  }
  return {};
}

Arrays Softmax::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>&,
                    const Arrays& outputs) {
  const array& x = primals[0];
  // Half floats are widened to float32 before the exponentials and sums.
  const Dtype acc = x.dtype() == float64 ? float64 : float32;
  const array g = astype(cotangents[0], acc);
  if (lse_) {
    // d lse / dx = softmax(x) = exp(x - lse)
    array p = exp(subtract(astype(x, acc), astype(outputs[0], acc)));
    return {multiply(g, p)};
  }
  const array y = astype(outputs[0], acc);
  // Applies the Jacobian diag(y) - y y^T without building it. With y = {0.25, 0.75} and g = {1, 0}
  // the sum is 0.25 and the result {0.1875, -0.1875}. The last axis must be the one softmax
  // normalized over.
  return {multiply(y, subtract(g, sum(multiply(g, y), -1, true)))};
}

Arrays Scan::vjp(const Arrays&, const Arrays& cotangents, const std::vector<int>&, const Arrays&) {
  // An input reaches the outputs at and after its place, so its gradient is the cumulative sum run
  // the other way. For g = {1, 2, 3} a forward inclusive scan gives {6, 5, 3}, and an exclusive
  // one {5, 3, 0}.
  return {cumsum(cotangents[0], axis_, !reverse_, inclusive_)};
}

// --- indexing ------------------------------------------------------------------------------

Arrays Gather::vjp(const Arrays& primals, const Arrays& cotangents, const std::vector<int>& argnums,
                   const Arrays&) {
  Arrays out;
  for (int arg : argnums) {
    // Indices have no derivative, but a zero array still fills their slot so that the results stay
    // aligned with argnums.
    if (arg != 0) {
      out.push_back(zeros_like(primals[arg]));
      continue;
    }
    out.push_back(scatter_rows(cotangents[0], primals[1], primals[0].shape(), axis_));
  }
  return out;
}

Arrays GatherAxis::vjp(const Arrays& primals, const Arrays& cotangents,
                       const std::vector<int>& argnums, const Arrays&) {
  Arrays out;
  for (int arg : argnums) {
    if (arg != 0) {
      out.push_back(zeros_like(primals[arg]));
      continue;
    }
    const array& a = primals[0];
    const array g = astype(cotangents[0], sum_dtype(cotangents[0].dtype()));
    // The indices go in as they are, with no broadcasting as in scatter_rows, and adding mode
    // again accumulates elements that were read more than once.
    out.push_back(array(a.shape(), g.dtype(), std::make_shared<ScatterAxis>(stream(), axis_, true),
                        {zeros(a.shape(), g.dtype()), primals[1], g}));
  }
  return out;
}

Arrays ScatterAxis::vjp(const Arrays& primals, const Arrays& cotangents,
                        const std::vector<int>& argnums, const Arrays&) {
  const array& idx = primals[1];
  const array& g = cotangents[0];
  Arrays out;
  for (int arg : argnums) {
    if (arg == 0) {
      // Adding leaves the base's slope at 1 everywhere. Overwriting cuts the link to the base at
      // the written positions, so g is zeroed there.
      out.push_back(add_ ? g : put_along_axis(g, idx, zeros({}, g.dtype()), axis_));
    } else if (arg == 2) {
      // Each update feeds one output position, so its gradient is g read back at that position.
      out.push_back(take_along_axis(g, idx, axis_));
    } else {
      out.push_back(zeros_like(primals[arg]));
    }
  }
  return out;
}

// --- no gradient ---------------------------------------------------------------------------

Arrays Sort::vjp(const Arrays& primals, const Arrays&, const std::vector<int>& argnums,
                 const Arrays&) {
  // The output counts as constant, so this path contributes zeros instead of throwing, and other
  // paths from the same input can still carry a gradient.
  return zero_cotangents(primals, argnums);
}

Arrays TopK::vjp(const Arrays& primals, const Arrays&, const std::vector<int>& argnums,
                 const Arrays&) {
  return zero_cotangents(primals, argnums);
}

}  // namespace tensor::detail
