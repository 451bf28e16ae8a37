// Device start-up of the server, the device line of its banner, and the switch that decides
// whether quantised matrix products may use GPU kernels.
#pragma once

#include <string>

namespace quon {

// Records the configured use_metal setting.
void qmm_set_use_metal(bool on);
// Never under host-only compute (QETA_CALIB_CPU set, or no GPU device) or while the flag file
// keeps products off the GPU; otherwise when QETA_USE_METAL is set, non-empty and not "0", or
// when the configured setting is on.
bool qmm_use_metal();

// QETA_INT8_ACTIVATIONS set, non-empty and not "0" (the configuration key int8_activations sets
// it): the quantised products quantise their activations to int8 per group.
bool int8_activations_requested();
// The products' setting as the banner and the status routes name it: "int8" when
// int8_activations_requested, else "exact".
const char* products_setting();

// Turns the framework's graph compilation off, sets the quantised products' activation setting
// from int8_activations_requested, and reports on the optional Vulkan offload.
void device_startup();
// "device:  CPU (MLX CPU backend, AVX2/FMA)"; when the GPU probes found devices, followed by a
// newline, two spaces and their report line, so that it lines up under the device line once the
// caller indents the text by two spaces.
std::string device_banner();

}  // namespace quon
