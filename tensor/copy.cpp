// Strided copy/convert kernel. Dimensions that are contiguous in both views are merged first,
// so the common cases become one long inner loop (memcpy when the dtypes agree).
#include "tensor/detail/copy.h"

#include <cstring>
#include <limits>

#include "tensor/detail/copy_kernels.h"
#include "tensor/detail/dispatch.h"
#include "tensor/thread_pool.h"

namespace tensor::detail {
namespace {

// Drops size-1 dimensions and merges neighbours that are contiguous in both views.
CopyLayout collapse(const Shape& shape, const Strides& sstr, const Strides& dstr) {
  CopyLayout out;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (!out.shape.empty() && out.s.back() == sstr[i] * shape[i] &&
        out.d.back() == dstr[i] * shape[i]) {
      out.shape.back() *= shape[i];
      out.s.back() = sstr[i];
      out.d.back() = dstr[i];
      continue;
    }
    out.shape.push_back(shape[i]);
    out.s.push_back(sstr[i]);
    out.d.push_back(dstr[i]);
  }
  if (out.shape.empty()) {
    out.shape.push_back(1);
    out.s.push_back(1);
    out.d.push_back(1);
  }
  return out;
}

}  // namespace

void copy_strided(const void* src, Dtype sdt, const Strides& sstr, void* dst, Dtype ddt,
                  const Strides& dstr, const Shape& shape) {
  for (auto d : shape) {
    if (d == 0) return;
  }
  CopyLayout l = collapse(shape, sstr, dstr);
  // A long contiguous same-type copy is memory bound: split it across the pool.
  if (sdt == ddt && l.shape.size() == 1 && l.s[0] == 1 && l.d[0] == 1) {
    size_t bytes = static_cast<size_t>(l.shape[0]) * sdt.size;
    const char* s = static_cast<const char*>(src);
    char* d = static_cast<char*>(dst);
    if (bytes < (size_t{1} << 20)) {
      std::memcpy(d, s, bytes);
    } else {
      parallel_for(bytes / 4096 + 1, 64, [&](size_t b, size_t e) {
        size_t lo = b * 4096, hi = std::min(bytes, e * 4096);
        if (lo < hi) std::memcpy(d + lo, s + lo, hi - lo);
      });
    }
    return;
  }
  dispatch(sdt, [&]<typename In>() { copy_from(static_cast<const In*>(src), dst, ddt, l); });
}

void copy_array(const array& src, void* dst, Dtype ddt, const Strides& dstr) {
  copy_strided(src.raw_data(), src.dtype(), src.strides(), dst, ddt, dstr, src.shape());
}

void copy_to_fresh(const array& in, array& out) {
  out.set_data(Data::allocate(out.nbytes()));
  // Row-major in the input's shape: the same bytes as row-major in out's (reshaped) shape.
  copy_strided(in.raw_data(), in.dtype(), in.strides(), out.raw_data(), out.dtype(),
               row_major_strides(in.shape()), in.shape());
}

void convert(const void* src, Dtype from, void* dst, Dtype to, size_t n) {
  Shape shape{static_cast<int32_t>(n)};
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    // Huge host copies: split into rows so the shape fits in 32 bits.
    size_t cols = 1 << 20;
    size_t rows = n / cols;
    copy_strided(src, from, {static_cast<int64_t>(cols), 1}, dst, to,
                 {static_cast<int64_t>(cols), 1},
                 {static_cast<int32_t>(rows), static_cast<int32_t>(cols)});
    size_t done = rows * cols;
    convert(static_cast<const char*>(src) + done * from.size, from,
            static_cast<char*>(dst) + done * to.size, to, n - done);
    return;
  }
  copy_strided(src, from, {1}, dst, to, {1}, shape);
}

}  // namespace tensor::detail
