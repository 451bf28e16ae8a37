// Whether every array operation runs on the host CPU (no accelerator, or calibration forced
// onto the CPU); features that only pay off without an accelerator consult it.
#pragma once

namespace quon {

// QETA_CALIB_CPU set, or no GPU device; decided at the first call and kept.
bool host_only_compute();

namespace detail {
// Tests of the GPU routing on a build without a GPU: 0 or 1 stands in for the verdict, a
// negative value restores it.
void set_host_only_override(int verdict);
}  // namespace detail

}  // namespace quon
