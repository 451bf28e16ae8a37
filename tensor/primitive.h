// The Primitive API: a graph node's operation. Custom operations (server kernels) subclass
// Primitive or UnaryPrimitive, implement eval_cpu, and build their outputs with
// array(shape, dtype, primitive, inputs) or array::make_arrays for several outputs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

class Primitive {
 public:
  explicit Primitive(Stream stream) : stream_(stream) {}
  virtual ~Primitive() = default;
  Primitive(const Primitive&) = delete;
  Primitive& operator=(const Primitive&) = delete;

  // Computes every output from evaluated inputs. Each output must get data (set_data or
  // copy_shared_buffer) before this returns.
  virtual void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) = 0;
  // There is no GPU here; the default throws.
  virtual void eval_gpu(const std::vector<array>& inputs, std::vector<array>& outputs);

  virtual const char* name() const = 0;
  virtual bool is_equivalent(const Primitive&) const { return false; }
  // Shapes of the outputs for new input shapes; the default throws (not shape-polymorphic).
  virtual std::vector<Shape> output_shapes(const std::vector<array>& inputs);

  // Gradients. The defaults throw "[name] ... not implemented"; ops that support
  // differentiation override them.
  virtual std::vector<array> vjp(const std::vector<array>& primals,
                                 const std::vector<array>& cotangents,
                                 const std::vector<int>& argnums,
                                 const std::vector<array>& outputs);
  virtual std::vector<array> jvp(const std::vector<array>& primals,
                                 const std::vector<array>& tangents,
                                 const std::vector<int>& argnums);

  const Stream& stream() const { return stream_; }
  Device device() const { return stream_.device; }

 private:
  Stream stream_;
};

class UnaryPrimitive : public Primitive {
 public:
  using Primitive::Primitive;
  virtual void eval_cpu(const std::vector<array>& inputs, array& out) = 0;
  void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) final {
    eval_cpu(inputs, outputs[0]);
  }
};

namespace cpu {

// Work of one CPU node. Evaluation is synchronous, so dispatch runs the task at once; the
// encoder keeps temporaries alive until the node has finished.
class CommandEncoder {
 public:
  void set_input_array(const array&) {}
  void set_output_array(const array&) {}
  void add_temporary(array a) { temporaries_.push_back(std::move(a)); }
  void add_temporaries(std::vector<array> arrays) {
    for (auto& a : arrays) temporaries_.push_back(std::move(a));
  }
  template <class F>
  void dispatch(F&& f) {
    std::forward<F>(f)();
  }
  void clear_temporaries() { temporaries_.clear(); }

 private:
  std::vector<array> temporaries_;
};

CommandEncoder& get_command_encoder(const Stream& stream);

}  // namespace cpu
}  // namespace tensor
