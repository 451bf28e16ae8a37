// Whether every array operation runs on the host CPU (no accelerator, or calibration forced
// onto the CPU); features that only pay off without an accelerator consult it.
#pragma once

namespace quon {

// QETA_CALIB_CPU set, or no GPU device; decided at the first call and kept.
bool host_only_compute();

}  // namespace quon
