// The optional Vulkan offload of large 4-bit products: installed at start-up only when QETA_VULKAN
// asks for it; it reports its own outcome on the error stream and never fails the server.
#pragma once

#include <cstdint>

#include "tensor/offload.h"

namespace quon {

void vulkan_register();

namespace vk {

// The plain-product hook: the device takes the first gpuN output columns (a multiple of 64) and
// the CPU the rest, at the same time. False leaves the whole product to the caller.
bool qgemm(float* y, const float* x, const uint32_t* w, const float* scales, const float* biases,
           int32_t M, int32_t N, int32_t K, int32_t G, int32_t bits);

// The gathered-product hook: the device takes a prefix of whole runs within its share of the
// rows, the CPU the remaining runs. False leaves the whole product to the caller.
bool grouped(float* y, const float* x, const ::tensor::QetaGatherRun* runs, int32_t run_count,
             int32_t N, int32_t K, int32_t G, int32_t bits);

// Whether qgemm and grouped would take a product of these sizes (the device exists, the sizes
// suit the shaders, the device's share is worth a submission and fits its storage range),
// decided before anything is converted or gathered for it. `rows`: each run's row count.
bool qgemm_accepts(int32_t M, int32_t N, int32_t K, int32_t G, int32_t bits);
bool grouped_accepts(const int32_t* rows, int32_t run_count, int32_t N, int32_t K, int32_t G,
                     int32_t bits);

// The device's columns of a plain product of N columns at `share`: floor(floor(N * share) / 64)
// * 64, with the share clamped to [0, 1].
int32_t gpu_columns(int32_t N, double share);

// The GPU part of a gathered product: the longest prefix of runs whose rows stay within
// total * share (clamped to [0, 1]); count 0 when the first run alone exceeds it.
struct RunSplit {
  int32_t count = 0;    // runs given to the device
  int64_t rows = 0;     // their rows
  int32_t largest = 0;  // the largest of their row counts
};
RunSplit split_runs(const ::tensor::QetaGatherRun* runs, int32_t run_count, double share);
RunSplit split_rows(const int32_t* rows, int32_t run_count, double share);

// The settings are read from the environment once, on first use; this makes the next product
// read them again (used by tests that vary them).
void reread_settings();

}  // namespace vk
}  // namespace quon
