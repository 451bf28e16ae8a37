// Copy kernels for boolean and 8- and 16-bit integer sources.
#include "tensor/detail/copy_kernels_impl.h"

namespace tensor::detail {

template void copy_from<bool>(const bool*, void*, Dtype, const CopyLayout&);
template void copy_from<uint8_t>(const uint8_t*, void*, Dtype, const CopyLayout&);
template void copy_from<int8_t>(const int8_t*, void*, Dtype, const CopyLayout&);
template void copy_from<uint16_t>(const uint16_t*, void*, Dtype, const CopyLayout&);
template void copy_from<int16_t>(const int16_t*, void*, Dtype, const CopyLayout&);

}  // namespace tensor::detail
