// Copy kernels for 32- and 64-bit floating-point sources.
#include "tensor/detail/copy_kernels_impl.h"

namespace tensor::detail {

template void copy_from<float>(const float*, void*, Dtype, const CopyLayout&);
template void copy_from<double>(const double*, void*, Dtype, const CopyLayout&);

}  // namespace tensor::detail
