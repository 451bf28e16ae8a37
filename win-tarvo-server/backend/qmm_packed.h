// The packed quantised product that the linear layers hand 1-bit affine weights and ternary
// 2-bit weights to, and the routing between the framework's product, the GPU kernels and the
// host kernels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tensor/tensor.h"

namespace quon {

// x [..., K] times the packed weights' transpose: [..., N]. Forwards to qmm_route.
::tensor::array qmm_packed(const ::tensor::array& x, const ::tensor::array& w,
                           const ::tensor::array& scales,
                           const std::optional<::tensor::array>& biases, int group_size, int bits,
                           bool ternary);
// GPU ternary kernel when permitted; host path for bits outside 1..8; the framework's product
// for affine weights while it serves them; then the GPU 1-bit kernel when permitted, else the
// host path.
::tensor::array qmm_route(const ::tensor::array& x, const ::tensor::array& w,
                          const ::tensor::array& scales,
                          const std::optional<::tensor::array>& biases, int group_size, int bits,
                          bool ternary);
// The framework's affine product (zero biases when none are given), or no value for 1-bit
// weights once the framework has failed to load its kernel for them.
std::optional<::tensor::array> qmm_native(const ::tensor::array& x, const ::tensor::array& w,
                                          const ::tensor::array& scales,
                                          const std::optional<::tensor::array>& biases,
                                          int group_size, int bits);
// The host kernels on float32 copies of the inputs, on the CPU device and stream (both restored
// on every exit); the result has x's element type. Shapes that disagree with K are refused
// before any kernel runs.
::tensor::array qmm_cpu(const ::tensor::array& x, const ::tensor::array& w,
                        const ::tensor::array& scales, const std::optional<::tensor::array>& biases,
                        int group_size, int bits, bool ternary);

// True while the GPU-permission flag file's first word is "cpu" or "0". The file is read at
// most once per 250 ms; safe to call from any thread.
bool gpu_around_cpu_qmm();
// QETA_GPU_AROUND_FLAG when set and non-empty, else $HOME (or /tmp) +
// "/.config/mlx-tarvo/gpu-around.flag", the latter built once.
std::string flag_path();

namespace detail {
// Test seams. The framework's product as qmm_native calls it (nullptr restores it); this build's
// framework serves 1-bit weights, so its kernel-load failure is only reachable through here.
using NativeQmm =
    std::function<::tensor::array(const ::tensor::array&, const ::tensor::array&,
                                  const ::tensor::array&, const ::tensor::array&, int, int)>;
void set_native_qmm(NativeQmm fn);
// Makes the framework be tried again for 1-bit weights.
void reset_native_b1();
// The monotonic clock of the flag-file reader in milliseconds (nullptr restores it), the number
// of times the file was read, and a reset of its cached verdict.
void set_flag_clock(int64_t (*now_ms)());
int64_t flag_reads();
void reset_flag_state();
}  // namespace detail

}  // namespace quon
