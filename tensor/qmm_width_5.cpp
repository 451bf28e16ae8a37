// The kernels of 5-bit codes.
#include "tensor/detail/qmm_kernels_impl.h"

namespace tensor::detail::qmm_impl {

template void qmm_t_width<5>(const QmmArgs&, bool);
template void qmm_t_many_width<5>(const QmmArgs*, int, bool);

}  // namespace tensor::detail::qmm_impl
