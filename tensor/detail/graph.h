// The graph's internal records: a node (primitive, inputs, weakly held outputs) and the
// descriptor behind every array handle. Only the framework's own sources include this.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "tensor/array.h"

namespace tensor::detail {

struct Node {
  std::shared_ptr<Primitive> primitive;
  std::vector<array> inputs;
  std::vector<std::weak_ptr<ArrayDesc>> outputs;
  // Shapes and dtypes of the outputs of a node with several, to re-create one nobody holds.
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  uint64_t mark = 0;  // DFS visit stamp of eval()
};

struct ArrayDesc {
  Shape shape;
  Strides strides;
  size_t size = 0;
  Dtype dtype = float32;
  std::shared_ptr<Node> node;
  uint32_t position = 0;
  // Stored last when the data is set (release) and read with acquire, so another thread that
  // sees `evaluated` also sees the final data, offset and data_size.
  std::atomic<array::Status> status{array::Status::unscheduled};
  bool tracer = false;
  std::shared_ptr<Data> data;
  int64_t offset = 0;
  size_t data_size = 0;
  array::Flags flags;

  ArrayDesc(Shape s, Dtype d);
  ~ArrayDesc();
};

// Access to an array's descriptor for the evaluator and the gradient transforms.
class EvalAccess {
 public:
  static ArrayDesc& desc(const array& a) { return *a.desc_; }
  static array wrap(std::shared_ptr<ArrayDesc> d) { return array(std::move(d)); }
};

// Set on this thread while the gradient transforms build arrays that must not be traced (the
// backward pass, a checkpoint's forward pass): tracers then act as plain arrays (they neither
// make new arrays tracers nor keep their graph after evaluation).
extern thread_local bool trace_paused;
inline bool tracing_paused() { return trace_paused; }

// Set while a checkpoint's forward pass runs untraced: every tracer made outside it that an
// operation there reads (a weight the function looks up rather than takes as an argument) is
// noted, so that the checkpoint can pass it on and give it its gradient.
struct CaptureSink;
extern thread_local CaptureSink* capture_sink;
void note_capture(const array& a);

}  // namespace tensor::detail
