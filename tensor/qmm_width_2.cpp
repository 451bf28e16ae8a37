// The kernels of 2-bit codes.
#include "tensor/detail/qmm_kernels_impl.h"

namespace tensor::detail::qmm_impl {

template void qmm_t_width<2>(const QmmArgs&, bool);
template void qmm_t_many_width<2>(const QmmArgs*, int, bool);

}  // namespace tensor::detail::qmm_impl
