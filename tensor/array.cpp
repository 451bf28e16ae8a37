// array handles, buffers and graph-node bookkeeping.
#include "tensor/array.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "tensor/detail/graph.h"
#include "tensor/primitive.h"

namespace tensor {

// --- Data ------------------------------------------------------------------------------------

std::shared_ptr<Data> Data::allocate(size_t nbytes) {
  // The `size_` field records the bytes asked for, while `buffer_.size` may be larger because the
  // allocator hands out a capacity. The whole `buffer_` is kept because the destructor returns
  // that, not `ptr_`, to the allocator.
  auto d = std::make_shared<Data>(Key{});
  d->buffer_ = allocator::malloc(nbytes);
  d->ptr_ = d->buffer_.ptr;
  d->size_ = nbytes;
  d->kind_ = Kind::allocated;
  return d;
}

std::shared_ptr<Data> Data::own(allocator::Buffer buffer, size_t nbytes) {
  auto d = std::make_shared<Data>(Key{});
  d->buffer_ = buffer;
  d->ptr_ = buffer.ptr;
  d->size_ = nbytes;
  d->kind_ = Kind::allocated;
  return d;
}

std::shared_ptr<Data> Data::adopt(void* ptr, size_t nbytes, std::function<void(void*)> deleter) {
  auto d = std::make_shared<Data>(Key{});
  d->ptr_ = ptr;
  d->size_ = nbytes;
  d->kind_ = Kind::adopted;
  d->deleter_ = std::move(deleter);
  return d;
}

// The destructor subtracts `size_` again, so the size added here has to equal the one stored, or
// the active count would drift. `owner_` is released only after the destructor body, when the
// members are destroyed.
std::shared_ptr<Data> Data::view(void* ptr, size_t nbytes, std::shared_ptr<const void> owner) {
  auto d = std::make_shared<Data>(Key{});
  d->ptr_ = ptr;
  d->size_ = nbytes;
  d->kind_ = Kind::view;
  d->owner_ = std::move(owner);
  allocator::add_external(nbytes);
  return d;
}

Data::~Data() {
  switch (kind_) {
    case Kind::allocated:
      allocator::free(buffer_);
      break;
    case Kind::adopted:
      // An empty deleter is allowed: nothing is called, and releasing the memory stays with
      // whoever supplied the pointer.
      if (deleter_) deleter_(ptr_);
      break;
    case Kind::view:
      allocator::remove_external(size_);
      break;
  }
}

// --- descriptors -----------------------------------------------------------------------------

namespace detail {

// Counting starts at 1, so an empty shape is a scalar with one element; {2, 3, 4} gives 24 and a
// zero dimension gives 0. The sign is tested before the cast, because a negative number cast to
// `size_t` would become a huge positive one. Overflow is checked on the element count, not on
// bytes.
size_t shape_size(const Shape& shape, const char* op) {
  size_t n = 1;
  for (auto d : shape) {
    if (d < 0) {
      throw std::invalid_argument(std::string("[") + op + "] Negative dimensions are not allowed.");
    }
    if (__builtin_mul_overflow(n, static_cast<size_t>(d), &n)) {
      throw std::overflow_error(std::string("[") + op + "] Shape is too large.");
    }
  }
  return n;
}

namespace {
// Row-major strides of `shape` into `s`, reusing its storage.
void fill_row_major(const Shape& shape, Strides& s) {
  s.resize(shape.size());
  // Each stride is the one to its right times that dimension, so {2, 3, 4} gives {12, 4, 1}. A
  // zero dimension counts as 1 here, which keeps the strides to its left non-zero: {2, 0, 4} gives
  // {4, 4, 1}.
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = i + 1 < shape.size() ? s[i + 1] * std::max<int64_t>(shape[i + 1], 1) : 1;
  }
}
}  // namespace

Strides row_major_strides(const Shape& shape) {
  Strides s;
  fill_row_major(shape, s);
  return s;
}

// Dimensions of size 1 are skipped throughout, since their index stays 0 and their stride has no
// effect on the layout. For shape {2, 3} with strides {1, 2}, the backward pass meets 2 where it
// expects 1, and the forward pass matches 1 and then 2, so only the column order holds.
array::Flags flags_for(const Shape& shape, const Strides& strides) {
  array::Flags f;
  int64_t expect = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expect) f.row_contiguous = false;
    expect *= shape[i];
  }
  expect = 1;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expect) f.col_contiguous = false;
    expect *= shape[i];
  }
  if (f.row_contiguous || f.col_contiguous) {
    f.contiguous = true;
    return f;
  }
  // Dense in some order: the non-trivial dims sorted by stride pack without gaps.
  std::vector<std::pair<int64_t, int32_t>> dims;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 1) dims.emplace_back(strides[i], shape[i]);
  }
  std::sort(dims.begin(), dims.end());
  expect = 1;
  f.contiguous = true;
  // Shape {2, 3, 4} with strides {4, 8, 1} sorts to (1,4), (4,2), (8,3); `expect` runs 1, 4, 8 and
  // each stride matches, so the data is dense although neither C nor Fortran ordered. A broadcast
  // dimension has stride 0 and fails at once.
  for (auto& [st, n] : dims) {
    if (st != expect) {
      f.contiguous = false;
      break;
    }
    expect *= n;
  }
  return f;
}

ArrayDesc::ArrayDesc(Shape s, Dtype d) : shape(std::move(s)), dtype(d) {
  size = shape_size(shape);
  strides = row_major_strides(shape);
}

// Destroying a long unevaluated chain recursively would overflow the stack, so nodes that
// would die with this descriptor are unwound here iteratively.
ArrayDesc::~ArrayDesc() {
  if (!node) return;
  std::vector<std::shared_ptr<Node>> stack;
  stack.push_back(std::move(node));
  while (!stack.empty()) {
    std::shared_ptr<Node> n = std::move(stack.back());
    stack.pop_back();
    // After the move out of the stack, a count above 1 means something else, such as a sibling
    // output, still holds the node. Its inputs must then stay untouched.
    if (n.use_count() != 1) continue;
    for (auto& in : n->inputs) {
      auto& d = in.desc_;
      // Only an input descriptor held by this node alone gives up its node. When `n` dies at the
      // end of the iteration, that descriptor's own destructor finds no node and returns
      // immediately, so the depth of the chain does not reach the call stack.
      if (d && d.use_count() == 1 && d->node) stack.push_back(std::move(d->node));
    }
  }
}

}  // namespace detail

// --- array -----------------------------------------------------------------------------------

void array::init_host(const void* src, Dtype src_dtype, Shape shape, Dtype dtype) {
  desc_ = std::make_shared<detail::ArrayDesc>(std::move(shape), dtype);
  auto data = Data::allocate(desc_->size * dtype.size);
  detail::convert(src, src_dtype, data->ptr(), dtype, desc_->size);
  set_data(std::move(data));
}

array::array(void* data, Shape shape, Dtype dtype, std::function<void(void*)> deleter) {
  desc_ = std::make_shared<detail::ArrayDesc>(std::move(shape), dtype);
  set_data(Data::adopt(data, desc_->size * dtype.size, std::move(deleter)));
}

array::array(allocator::Buffer data, Shape shape, Dtype dtype) {
  auto desc = std::make_shared<detail::ArrayDesc>(std::move(shape), dtype);
  // Ownership passes to this constructor, so it frees the buffer before rejecting it and the
  // caller must not free it again. A shape of {64} with 2-byte elements needs 128 bytes.
  if (data.size < desc->size * dtype.size) {
    allocator::free(data);
    throw std::invalid_argument("[array] The buffer is smaller than the shape needs.");
  }
  desc_ = std::move(desc);
  set_data(Data::own(data, desc_->size * dtype.size));
}

array::array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive,
             std::vector<array> inputs) {
  desc_ = std::make_shared<detail::ArrayDesc>(std::move(shape), dtype);
  auto node = std::make_shared<detail::Node>();
  node->primitive = std::move(primitive);
  node->outputs.push_back(desc_);  // its only output: alive whenever the node is reached
  for (auto& in : inputs) {
    // The result becomes a tracer only if `is_tracer()` holds, which is false while tracing is
    // paused. The capture test reads the raw flag instead, because a checkpoint collects the
    // tracers it meets during exactly such a pause.
    if (in.is_tracer()) desc_->tracer = true;
    if (detail::capture_sink != nullptr && in.desc_->tracer) detail::note_capture(in);
  }
  node->inputs = std::move(inputs);
  desc_->node = std::move(node);
}

std::vector<array> array::make_arrays(std::vector<Shape> shapes, const std::vector<Dtype>& dtypes,
                                      const std::shared_ptr<Primitive>& primitive,
                                      const std::vector<array>& inputs) {
  if (shapes.size() != dtypes.size() || shapes.empty()) {
    throw std::invalid_argument("[make_arrays] Need one dtype per output shape.");
  }
  bool tracer = std::any_of(inputs.begin(), inputs.end(), [](auto& a) { return a.is_tracer(); });
  if (detail::capture_sink != nullptr) {
    for (auto& in : inputs) {
      if (in.desc_->tracer) detail::note_capture(in);
    }
  }
  auto node = std::make_shared<detail::Node>();
  node->primitive = primitive;
  node->inputs = inputs;
  std::vector<array> outs;
  for (size_t i = 0; i < shapes.size(); ++i) {
    // The descriptor copies `shapes[i]` before the node takes it by move below. The node keeps its
    // own shapes and dtypes because it refers to its outputs weakly: if one is dropped,
    // `backward()` still needs them to make a zero in its place.
    auto d = std::make_shared<detail::ArrayDesc>(shapes[i], dtypes[i]);
    d->node = node;
    d->position = static_cast<uint32_t>(i);
    d->tracer = tracer;
    node->outputs.push_back(d);
    node->shapes.push_back(std::move(shapes[i]));
    node->dtypes.push_back(dtypes[i]);
    outs.push_back(array(std::move(d)));
  }
  return outs;
}

array::~array() = default;

const Shape& array::shape() const { return desc_->shape; }

int32_t array::shape(int dim) const {
  int nd = ndim();
  int d = dim < 0 ? dim + nd : dim;
  if (d < 0 || d >= nd) throw std::out_of_range("SmallVector out of range.");
  return desc_->shape[d];
}

const Strides& array::strides() const { return desc_->strides; }

int64_t array::strides(int dim) const {
  int nd = ndim();
  int d = dim < 0 ? dim + nd : dim;
  if (d < 0 || d >= nd) throw std::out_of_range("SmallVector out of range.");
  return desc_->strides[d];
}

int array::ndim() const { return static_cast<int>(desc_->shape.size()); }
size_t array::size() const { return desc_->size; }
Dtype array::dtype() const { return desc_->dtype; }
size_t array::data_size() const { return desc_->data_size; }
int64_t array::offset() const { return desc_->offset; }
array::Flags array::flags() const { return desc_->flags; }
array::Status array::status() const { return desc_->status.load(std::memory_order_acquire); }

void* array::raw_data() const {
  if (!desc_->data) return nullptr;
  // The offset counts elements, not bytes: offset 3 in a 4-byte dtype moves the pointer by 12
  // bytes.
  return static_cast<char*>(desc_->data->ptr()) + desc_->offset * desc_->dtype.size;
}

void array::check_data(const char* op) const {
  if (desc_->status != Status::evaluated) {
    throw std::logic_error(std::string("[") + op + "] The array has not been evaluated.");
  }
}

std::shared_ptr<Data> array::data_shared_ptr() const { return desc_->data; }

bool array::has_primitive() const { return desc_->node != nullptr; }

Primitive& array::primitive() const {
  if (!desc_->node) throw std::logic_error("[primitive] The array has no primitive.");
  return *desc_->node->primitive;
}

std::shared_ptr<Primitive> array::primitive_ptr() const {
  return desc_->node ? desc_->node->primitive : nullptr;
}

const std::vector<array>& array::inputs() const {
  static const std::vector<array> kNone;
  return desc_->node ? desc_->node->inputs : kNone;
}

// Outputs that no handle keeps alive are left out, so an index into the result can differ from
// `position()` once one has been dropped. An array without a node reports just itself.
std::vector<array> array::outputs() const {
  if (!desc_->node) return {*this};
  std::vector<array> outs;
  for (auto& w : desc_->node->outputs) {
    if (auto d = w.lock()) outs.push_back(array(std::move(d)));
  }
  return outs;
}

std::vector<array> array::siblings() const {
  std::vector<array> sib;
  if (!desc_->node) return sib;
  for (auto& w : desc_->node->outputs) {
    auto d = w.lock();
    if (d && d != desc_) sib.push_back(array(std::move(d)));
  }
  return sib;
}

uint32_t array::position() const { return desc_->position; }

void array::detach() { desc_->node.reset(); }

bool array::is_tracer() const { return desc_->tracer && !detail::tracing_paused(); }
void array::set_tracer(bool tracer) { desc_->tracer = tracer; }

void array::set_data(std::shared_ptr<Data> data) {
  desc_->data = std::move(data);
  desc_->offset = 0;
  // Written in place: an output's descriptor already holds them.
  detail::fill_row_major(desc_->shape, desc_->strides);
  desc_->data_size = desc_->size;
  desc_->flags = Flags{};
  // The status is written last with release order, matching the acquire load in `status()`. A
  // thread that sees `evaluated` there also sees the buffer, strides and flags stored above.
  desc_->status.store(Status::evaluated, std::memory_order_release);
}

// The layout is stored as given, without checks: strides, `data_size` and `offset` are in
// elements, and the flags must agree with the strides.
void array::set_data(std::shared_ptr<Data> data, size_t data_size, Strides strides, Flags flags,
                     int64_t offset) {
  desc_->data = std::move(data);
  desc_->offset = offset;
  desc_->strides = std::move(strides);
  desc_->data_size = data_size;
  desc_->flags = flags;
  desc_->status.store(Status::evaluated, std::memory_order_release);
}

// The offset is measured from the start of the buffer and is not added to that of `other`, so a
// view of a view must pass the sum. This array is marked evaluated straight away, so `other` needs
// to have its data by now.
void array::copy_shared_buffer(const array& other, const Strides& strides, Flags flags,
                               size_t data_size, int64_t offset) {
  set_data(other.desc_->data, data_size, strides, flags, offset);
}

void array::copy_shared_buffer(const array& other) {
  copy_shared_buffer(other, other.strides(), other.flags(), other.data_size(), other.offset());
}

}  // namespace tensor
