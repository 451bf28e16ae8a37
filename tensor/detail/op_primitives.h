// Primitives behind the elementwise, reduction, indexing, sorting, random and fft ops. Public
// so that graph rewrites can recognise them.
#pragma once

#include <vector>

#include "tensor/primitive.h"

namespace tensor::detail {

enum class UnaryOp {
  negative,
  square,
  abs,
  sqrt,
  rsqrt,
  exp,
  log,
  log1p,
  sigmoid,
  tanh,
  erf,
  sin,
  cos,
  arccos,
  logical_not,
  isnan,
  isinf,
};

enum class BinaryOp {
  add,
  subtract,
  multiply,
  divide,
  floor_divide,
  remainder,
  maximum,
  minimum,
  power,
  equal,
  not_equal,
  less,
  less_equal,
  greater,
  greater_equal,
  logical_and,
  logical_or,
};

class Unary : public UnaryPrimitive {
 public:
  Unary(Stream s, UnaryOp op, Dtype compute) : UnaryPrimitive(s), op_(op), compute_(compute) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override;
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
  UnaryOp op() const { return op_; }

 private:
  UnaryOp op_;
  Dtype compute_;
};

class Binary : public UnaryPrimitive {
 public:
  Binary(Stream s, BinaryOp op, Dtype compute) : UnaryPrimitive(s), op_(op), compute_(compute) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override;
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
  BinaryOp op() const { return op_; }

 private:
  BinaryOp op_;
  Dtype compute_;
};

// multiply(multiply(g, sigmoid(g)), u) for float g and u of one dtype and shape, in one pass
// over memory with the bits of the three ops (each product rounded to the dtype as they do).
class SiluGate : public UnaryPrimitive {
 public:
  explicit SiluGate(Stream s) : UnaryPrimitive(s) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "SiluGate"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
};

// A program of float unary and binary ops and casts over broadcast inputs, run tile by tile
// (one node, one pass): step i reads inputs or earlier steps (slots: the inputs, then the
// steps), computes in float32 as the separate op does and rounds to its dtype as that op's
// store would. The last step is the output.
struct FusedProgram {
  static constexpr size_t kMaxInputs = 6;
  static constexpr size_t kMaxSteps = 12;
  enum class Kind { unary, binary, cast };
  struct Step {
    Kind kind = Kind::cast;
    UnaryOp unary = UnaryOp::negative;
    BinaryOp binary = BinaryOp::add;
    int x = 0, y = -1;
    Dtype dtype = float32;
  };
  std::vector<Step> steps;
};

class Fused : public UnaryPrimitive {
 public:
  Fused(Stream s, FusedProgram prog) : UnaryPrimitive(s), prog_(std::move(prog)) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Fused"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  FusedProgram prog_;
};

// where(condition, x, y)
class Select : public UnaryPrimitive {
 public:
  Select(Stream s, Dtype compute) : UnaryPrimitive(s), compute_(compute) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Select"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  Dtype compute_;
};

enum class ReduceOp { sum, prod, max, min };

// Reduces the given (sorted, normalised) axes; the output keeps them as size-1 dims.
class Reduce : public UnaryPrimitive {
 public:
  Reduce(Stream s, ReduceOp op, std::vector<int> axes)
      : UnaryPrimitive(s), op_(op), axes_(std::move(axes)) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Reduce"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  ReduceOp op_;
  std::vector<int> axes_;
};

// argmax / argmin along one axis (kept as a size-1 dim), first occurrence wins.
class ArgReduce : public UnaryPrimitive {
 public:
  ArgReduce(Stream s, bool is_max, int axis) : UnaryPrimitive(s), max_(is_max), axis_(axis) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "ArgReduce"; }

 private:
  bool max_;
  int axis_;
};

// softmax along the last axis, or logsumexp along it (output keeps a size-1 last dim).
class Softmax : public UnaryPrimitive {
 public:
  Softmax(Stream s, bool log_sum_exp) : UnaryPrimitive(s), lse_(log_sum_exp) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return lse_ ? "LogSumExp" : "Softmax"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  bool lse_;
};

class Scan : public UnaryPrimitive {
 public:
  Scan(Stream s, int axis, bool reverse, bool inclusive)
      : UnaryPrimitive(s), axis_(axis), reverse_(reverse), inclusive_(inclusive) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "CumSum"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  int axis_;
  bool reverse_, inclusive_;
};

// take(a, indices, axis): inputs {a, indices}.
class Gather : public UnaryPrimitive {
 public:
  Gather(Stream s, int axis) : UnaryPrimitive(s), axis_(axis) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Gather"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
  int axis() const { return axis_; }

 private:
  int axis_;
};

// take_along_axis: inputs {a, indices} broadcast to the output shape except along `axis`.
class GatherAxis : public UnaryPrimitive {
 public:
  GatherAxis(Stream s, int axis) : UnaryPrimitive(s), axis_(axis) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "GatherAxis"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  int axis_;
};

// put_along_axis / scatter(_add) along one axis: inputs {a, indices, values}; values and
// indices share a shape; out = a with the values written (or added) at the indices.
class ScatterAxis : public UnaryPrimitive {
 public:
  ScatterAxis(Stream s, int axis, bool add) : UnaryPrimitive(s), axis_(axis), add_(add) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return add_ ? "ScatterAdd" : "Scatter"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  int axis_;
  bool add_;
};

// Stable sort along `axis`: values (argsort false) or uint32 positions (argsort true).
class Sort : public UnaryPrimitive {
 public:
  Sort(Stream s, int axis, bool argsort) : UnaryPrimitive(s), axis_(axis), arg_(argsort) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return arg_ ? "ArgSort" : "Sort"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  int axis_;
  bool arg_;
};

// The k largest values along the last axis, ascending.
class TopK : public UnaryPrimitive {
 public:
  TopK(Stream s, int k) : UnaryPrimitive(s), k_(k) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "TopK"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  int k_;
};

// Draws from a key (uint32 [2]): raw uint32 words, or float32 uniform in [0, 1), standard
// normal or standard Gumbel values. Element i depends only on the key and i.
enum class RandomKind { bits, uniform, normal, gumbel };
class RandomBits : public UnaryPrimitive {
 public:
  RandomBits(Stream s, RandomKind kind) : UnaryPrimitive(s), kind_(kind) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "RandomBits"; }

 private:
  RandomKind kind_;
};

// Gumbel-max draws along the last axis of logits: inputs {logits, key}.
class Categorical : public UnaryPrimitive {
 public:
  Categorical(Stream s, int samples) : UnaryPrimitive(s), samples_(samples) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Categorical"; }

 private:
  int samples_;
};

class RFFT : public UnaryPrimitive {
 public:
  RFFT(Stream s, int n) : UnaryPrimitive(s), n_(n) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "RFFT"; }

 private:
  int n_;
};

}  // namespace tensor::detail
