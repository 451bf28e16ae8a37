// Copy kernels for half-precision and complex sources.
#include "tensor/detail/copy_kernels_impl.h"

namespace tensor::detail {

template void copy_from<float16_t>(const float16_t*, void*, Dtype, const CopyLayout&);
template void copy_from<bfloat16_t>(const bfloat16_t*, void*, Dtype, const CopyLayout&);
template void copy_from<complex64_t>(const complex64_t*, void*, Dtype, const CopyLayout&);

}  // namespace tensor::detail
