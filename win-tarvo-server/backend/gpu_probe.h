// Which GPUs the installed vendor runtimes can see. Nothing here computes on a GPU: the runtimes
// are opened by file name at run time, never linked, so a machine without one simply has none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

struct GpuInfo {
  std::string backend;      // "vulkan", "cuda" or "hip"
  std::string name;         // as the runtime reports it
  std::string kind;         // "integrated", "discrete", "virtual", "cpu" or empty
  std::uint64_t vram_bytes = 0;
};

// Candidate runtime library file names for a GPU kind, in the order they are tried; none for an
// unknown kind (matched exactly, case-sensitive).
std::vector<std::string> gpu_lib_names(std::string_view kind);

}  // namespace quon
