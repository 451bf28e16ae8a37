// Which GPUs the installed vendor runtimes can see. Nothing here computes on a GPU: the runtimes
// are opened by file name at run time, never linked, so a machine without one simply has none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

struct GpuInfo {
  std::string backend;  // "vulkan", "cuda" or "hip"
  std::string name;     // as the runtime reports it
  std::string kind;     // "integrated", "discrete", "virtual", "cpu" or empty
  std::uint64_t vram_bytes = 0;
};

// Candidate runtime library file names for a GPU kind, in the order they are tried; none for an
// unknown kind (matched exactly, case-sensitive).
std::vector<std::string> gpu_lib_names(std::string_view kind);

// The devices of one runtime, possibly none. A missing library, entry point or failing driver
// call only shortens the list; nothing is printed and nothing throws for it.
std::vector<GpuInfo> probe_vulkan();
std::vector<GpuInfo> probe_cuda();
std::vector<GpuInfo> probe_hip();

// Vulkan, then CUDA, then HIP records, probed once per process (thread-safe) and copied out on
// every call. QETA_NO_GPU_PROBE beginning with the digit 1 leaves the list empty; it is read at
// the first call only.
std::vector<GpuInfo> probe_gpus();

// One report line naming every probed device with its memory in decimal gigabytes, ending with
// the note that the server runs on the CPU; empty when no device was found.
std::string describe_gpus();

}  // namespace quon
