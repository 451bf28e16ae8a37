// The primitives behind the creation and shape ops. Public so that later rewrites can
// recognise them in a graph (e.g. attention over a Repeat of the keys).
#pragma once

#include <vector>

#include "tensor/primitive.h"

namespace tensor::detail {

// Defines graph nodes that hold only the parameters fixed when an op is built, while the arrays
// arrive at evaluation through eval_cpu. Output extents are not among those parameters, so an
// evaluation has to take them from the output array. Most nodes also override vjp, which maps
// cotangents of the outputs to gradients for the inputs listed in argnums; Arange and AsStrided
// leave it to the base class. Split alone derives from Primitive, since it fills several outputs.
// A few nodes expose their parameters through accessors, so that a rewrite can check what it has
// matched.
class Arange : public UnaryPrimitive {
 public:
  Arange(Stream s, double start, double step) : UnaryPrimitive(s), start_(start), step_(step) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Arange"; }

 private:
  // Kept as doubles whatever the output dtype is. There is no stop value, so the length has to
  // come from the output.
  double start_, step_;
};

class AsType : public UnaryPrimitive {
 public:
  AsType(Stream s, Dtype dtype) : UnaryPrimitive(s), dtype_(dtype) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "AsType"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
  // Lets code that recognises this node tell which cast it performs; the source dtype is that of
  // the input.
  Dtype dtype() const { return dtype_; }

 private:
  Dtype dtype_;
};

// Has no parameters of its own, so the inherited constructor taking the stream is enough.
class Copy : public UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Copy"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
};

class Contiguous : public UnaryPrimitive {
 public:
  Contiguous(Stream s, bool allow_col_major) : UnaryPrimitive(s), allow_col_(allow_col_major) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Contiguous"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  // Whether a column-major layout may also count as contiguous. It is fixed per node, so two
  // Contiguous nodes over one input can differ in the layout they accept.
  bool allow_col_;
};

// The target shape is not stored here; the output already has it. A rewrite that matches this node
// must read the shape from the array, not from the primitive.
class Broadcast : public UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Broadcast"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
};

// As with Broadcast, the new shape exists only on the output, and the old one only on the input.
class Reshape : public UnaryPrimitive {
 public:
  using UnaryPrimitive::UnaryPrimitive;
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Reshape"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
};

class Transpose : public UnaryPrimitive {
 public:
  Transpose(Stream s, std::vector<int> axes) : UnaryPrimitive(s), axes_(std::move(axes)) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Transpose"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  // A permutation of the input dims. In the usual convention output dim i is input dim axes_[i],
  // so {2, 0, 1} turns shape {2, 3, 4} into {4, 2, 3}, and the inverse {1, 2, 0} turns it back.
  std::vector<int> axes_;
};

class Slice : public UnaryPrimitive {
 public:
  Slice(Stream s, Shape start, Shape step)
      : UnaryPrimitive(s), start_(std::move(start)), step_(std::move(step)) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Slice"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  // Starts and steps without stops, because the output's extent bounds each dim: start 1, step 2
  // and extent 3 select indices 1, 3 and 5.
  Shape start_, step_;
};

class Split : public Primitive {
 public:
  Split(Stream s, Shape starts, int axis) : Primitive(s), starts_(std::move(starts)), axis_(axis) {}
  // Takes a vector of outputs, unlike the single-array form of the other nodes, because one
  // evaluation produces all the pieces.
  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override;
  const char* name() const override { return "Split"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;

 private:
  // Positions along axis_ only. The length of a piece is not stored with its start.
  Shape starts_;
  int axis_;
};

class Concatenate : public UnaryPrimitive {
 public:
  Concatenate(Stream s, int axis) : UnaryPrimitive(s), axis_(axis) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Concatenate"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
  int axis() const { return axis_; }

 private:
  // Handles two arrays, whereas eval_cpu may be given more. The bool result means it can decline,
  // so eval_cpu needs a path that does not depend on it. The spare room described at kAppendStep
  // below is what an append needs behind existing data.
  bool try_append(const array& a, const array& b, array& out);
  int axis_;
};

class Repeat : public UnaryPrimitive {
 public:
  // Both parameters are ints, so swapped arguments would still compile; the count comes first,
  // then the axis.
  Repeat(Stream s, int repeats, int axis) : UnaryPrimitive(s), repeats_(repeats), axis_(axis) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "Repeat"; }
  std::vector<array> vjp(const std::vector<array>& primals, const std::vector<array>& cotangents,
                         const std::vector<int>& argnums,
                         const std::vector<array>& outputs) override;
  // A rewrite needs both this and axis(), since the same count along another dim is a different
  // op. An extent of 4 with 3 repeats becomes 12.
  int repeats() const { return repeats_; }
  int axis() const { return axis_; }

 private:
  int repeats_, axis_;
};

class AsStrided : public UnaryPrimitive {
 public:
  AsStrided(Stream s, Strides strides, int64_t offset)
      : UnaryPrimitive(s), strides_(std::move(strides)), offset_(offset) {}
  void eval_cpu(const std::vector<array>& inputs, array& out) override;
  const char* name() const override { return "AsStrided"; }

 private:
  // Strides smaller than the extents make positions share elements: with shape {3, 4} and strides
  // {2, 1}, positions (0, 2) and (1, 0) are the same element. Code that writes through such a view
  // cannot assume one position per element.
  Strides strides_;
  int64_t offset_;
};

// Room the sequence-axis concatenation leaves behind the data it writes.
inline constexpr int64_t kAppendStep = 256;

}  // namespace tensor::detail
