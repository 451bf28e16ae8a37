// Copy kernels for 32- and 64-bit integer sources.
#include "tensor/detail/copy_kernels_impl.h"

namespace tensor::detail {

template void copy_from<uint32_t>(const uint32_t*, void*, Dtype, const CopyLayout&);
template void copy_from<int32_t>(const int32_t*, void*, Dtype, const CopyLayout&);
template void copy_from<uint64_t>(const uint64_t*, void*, Dtype, const CopyLayout&);
template void copy_from<int64_t>(const int64_t*, void*, Dtype, const CopyLayout&);

}  // namespace tensor::detail
