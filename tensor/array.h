// tensor::array: an immutable value over a shared buffer, either evaluated (it has data) or a
// node of the lazy graph (a primitive over input arrays) that eval() will compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "tensor/allocator.h"
#include "tensor/dtype.h"

namespace tensor {

using Shape = std::vector<int32_t>;
using Strides = std::vector<int64_t>;

class Primitive;
class array;

// Room left behind an array along one axis, so a later concatenate can append in place.
struct Growth {
  int axis = 0;
  Shape capacity;         // the buffer's full extent; capacity[axis] positions fit
  Strides strides;        // row-major strides of `capacity`, shared by every view that may append
  int64_t watermark = 0;  // positions along `axis` written so far
  // The arrays the appends produced, with the position each one ends at. An append to a shorter
  // one may write over the positions past it when none of them is alive any more and no other
  // view holds the buffer (an attention cache put back to an earlier state).
  std::vector<std::pair<std::weak_ptr<const void>, int64_t>> views;
};

// The storage behind one or more arrays.
class Data {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A buffer from the allocator; it goes back to the allocator when the last array lets go.
  static std::shared_ptr<Data> allocate(size_t nbytes);
  // Takes back a buffer the allocator handed out; `nbytes` <= buffer.size.
  static std::shared_ptr<Data> own(allocator::Buffer buffer, size_t nbytes);
  // Memory the caller owns; `deleter` runs when the last array lets go.
  static std::shared_ptr<Data> adopt(void* ptr, size_t nbytes, std::function<void(void*)> deleter);
  // A view into memory kept alive by `owner` (a mapped file); counted as active while alive.
  static std::shared_ptr<Data> view(void* ptr, size_t nbytes, std::shared_ptr<const void> owner);

  // Made by the functions above only (one allocation with its reference counts).
  explicit Data(Key) {}
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  ~Data();

  void* ptr() const { return ptr_; }
  size_t size() const { return size_; }

  std::optional<Growth> growth;

 private:
  void* ptr_ = nullptr;
  size_t size_ = 0;
  enum class Kind { allocated, adopted, view } kind_ = Kind::allocated;
  allocator::Buffer buffer_;
  std::function<void(void*)> deleter_;
  std::shared_ptr<const void> owner_;
};

template <typename It>
concept HostIterator = std::input_iterator<It> && HostScalar<std::iter_value_t<It>>;

namespace detail {
struct ArrayDesc;
struct Node;
class EvalAccess;
// Converts n elements between dtypes (contiguous).
void convert(const void* src, Dtype from, void* dst, Dtype to, size_t n);
}  // namespace detail

class array {
 public:
  struct Flags {
    bool contiguous = true;      // densely packed, possibly in a permuted order
    bool row_contiguous = true;  // C order
    bool col_contiguous = true;  // Fortran order
  };
  enum class Status { unscheduled, evaluated };

  // A scalar (0-d array) of `val`, stored as `dtype`.
  template <HostScalar T>
  explicit array(T val, Dtype dtype = TypeToDtype<T>::value);

  // Copies of host data.
  template <HostScalar T>
  array(std::initializer_list<T> data);
  template <HostScalar T>
  array(std::initializer_list<T> data, Shape shape);
  template <HostScalar T>
  array(std::initializer_list<T> data, Shape shape, Dtype dtype);
  template <HostScalar T>
  array(const std::vector<T>& data, Shape shape, Dtype dtype = TypeToDtype<T>::value);
  template <HostIterator It>
  array(It data, Shape shape, Dtype dtype = TypeToDtype<std::iter_value_t<It>>::value);

  // Adopts `data` (row-major, dtype elements); `deleter` frees it when the last user is gone.
  array(void* data, Shape shape, Dtype dtype, std::function<void(void*)> deleter);

  // Takes ownership of an allocator buffer holding row-major dtype elements (raw bytes are
  // not converted); throws std::invalid_argument when the buffer is too small.
  array(allocator::Buffer data, Shape shape, Dtype dtype);

  // A graph node: the output of `primitive` over `inputs`.
  array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<array> inputs);
  // The outputs of a multi-output primitive; they are each other's siblings.
  static std::vector<array> make_arrays(std::vector<Shape> shapes, const std::vector<Dtype>& dtypes,
                                        const std::shared_ptr<Primitive>& primitive,
                                        const std::vector<array>& inputs);

  array(const array&) = default;
  array(array&&) noexcept = default;
  array& operator=(const array&) = default;
  array& operator=(array&&) noexcept = default;
  ~array();

  // --- metadata ---
  const Shape& shape() const;
  // Negative `dim` counts from the end; out of range throws std::out_of_range.
  int32_t shape(int dim) const;
  const Strides& strides() const;
  int64_t strides(int dim) const;
  int ndim() const;
  size_t size() const;
  Dtype dtype() const;
  size_t itemsize() const { return size_of(dtype()); }
  size_t nbytes() const { return size() * itemsize(); }
  // Elements of the dense region the data occupies (less than size() for broadcasts).
  size_t data_size() const;
  // Element offset of this view's first element inside its buffer.
  int64_t offset() const;
  Flags flags() const;

  // --- data ---
  Status status() const;
  bool is_available() const { return status() == Status::evaluated; }
  // Evaluates this array (and whatever it depends on).
  void eval();
  // The converted value of the single element; evaluates first.
  template <typename T>
  T item();
  // Pointer to the first element; throws std::logic_error when not evaluated.
  template <typename T>
  T* data();
  template <typename T>
  const T* data() const;
  void* raw_data() const;
  std::shared_ptr<Data> data_shared_ptr() const;

  // --- graph ---
  bool has_primitive() const;
  Primitive& primitive() const;
  std::shared_ptr<Primitive> primitive_ptr() const;
  const std::vector<array>& inputs() const;
  // The other outputs of this array's node (empty for single-output nodes).
  std::vector<array> siblings() const;
  // All outputs of this array's node, this one included, in output order.
  std::vector<array> outputs() const;
  // Output index within the node.
  uint32_t position() const;
  // Drops the node (inputs and primitive); the array keeps its data.
  void detach();
  // Tracers keep their graph after evaluation so gradients can walk it.
  bool is_tracer() const;
  void set_tracer(bool tracer);
  // Identity of the underlying value (equal for copies of one handle).
  std::uintptr_t id() const { return reinterpret_cast<std::uintptr_t>(desc_.get()); }
  // Watches this value's lifetime without keeping it alive.
  std::weak_ptr<const void> handle() const { return desc_; }

  // --- for primitives writing their outputs ---
  // A fresh row-major buffer of nbytes() (or `nbytes`).
  void set_data(std::shared_ptr<Data> data);
  void set_data(std::shared_ptr<Data> data, size_t data_size, Strides strides, Flags flags,
                int64_t offset = 0);
  // Shares `other`'s buffer with new strides and element offset.
  void copy_shared_buffer(const array& other, const Strides& strides, Flags flags, size_t data_size,
                          int64_t offset = 0);
  void copy_shared_buffer(const array& other);

 private:
  friend struct detail::ArrayDesc;
  friend class detail::EvalAccess;
  explicit array(std::shared_ptr<detail::ArrayDesc> desc) : desc_(std::move(desc)) {}
  void init_host(const void* src, Dtype src_dtype, Shape shape, Dtype dtype);
  template <typename It>
  void init_from_range(It first, size_t n, Shape shape, Dtype dtype);
  void check_data(const char* op) const;

  std::shared_ptr<detail::ArrayDesc> desc_;
};

namespace detail {

Strides row_major_strides(const Shape& shape);
size_t shape_size(const Shape& shape, const char* op = "array");
array::Flags flags_for(const Shape& shape, const Strides& strides);

}  // namespace detail

// --- template definitions --------------------------------------------------------------------

template <HostScalar T>
array::array(T val, Dtype dtype) {
  init_host(&val, HostDtype<T>::value, {}, dtype);
}

template <HostScalar T>
array::array(std::initializer_list<T> data) {
  init_host(data.begin(), HostDtype<T>::value, {static_cast<int32_t>(data.size())},
            TypeToDtype<T>::value);
}

template <HostScalar T>
array::array(std::initializer_list<T> data, Shape shape)
    : array(data, std::move(shape), TypeToDtype<T>::value) {}

template <HostScalar T>
array::array(std::initializer_list<T> data, Shape shape, Dtype dtype) {
  if (detail::shape_size(shape) != data.size()) {
    throw std::invalid_argument("[array] Data size and provided shape mismatch.");
  }
  init_host(data.begin(), HostDtype<T>::value, std::move(shape), dtype);
}

template <HostScalar T>
array::array(const std::vector<T>& data, Shape shape, Dtype dtype) {
  if (detail::shape_size(shape) != data.size()) {
    throw std::invalid_argument("[array] Data size and provided shape mismatch.");
  }
  if constexpr (std::is_same_v<T, bool>) {
    init_from_range(data.begin(), data.size(), std::move(shape), dtype);
  } else {
    init_host(data.data(), HostDtype<T>::value, std::move(shape), dtype);
  }
}

template <HostIterator It>
array::array(It data, Shape shape, Dtype dtype) {
  size_t n = detail::shape_size(shape);
  init_from_range(data, n, std::move(shape), dtype);
}

template <typename It>
void array::init_from_range(It first, size_t n, Shape shape, Dtype dtype) {
  using T = std::iter_value_t<It>;
  std::vector<T> tmp;
  tmp.reserve(n);
  for (size_t i = 0; i < n; ++i, ++first) tmp.push_back(*first);
  if constexpr (std::is_same_v<T, bool>) {
    std::unique_ptr<bool[]> b(new bool[n == 0 ? 1 : n]);
    for (size_t i = 0; i < n; ++i) b[i] = tmp[i];
    init_host(b.get(), bool_, std::move(shape), dtype);
  } else {
    init_host(tmp.data(), HostDtype<T>::value, std::move(shape), dtype);
  }
}

template <typename T>
T* array::data() {
  check_data("data");
  return static_cast<T*>(raw_data());
}

template <typename T>
const T* array::data() const {
  check_data("data");
  return static_cast<const T*>(raw_data());
}

template <typename T>
T array::item() {
  if (size() != 1) {
    throw std::invalid_argument("item can only be called on arrays of size 1.");
  }
  eval();
  T out;
  detail::convert(raw_data(), dtype(), &out, HostDtype<T>::value, 1);
  return out;
}

}  // namespace tensor
