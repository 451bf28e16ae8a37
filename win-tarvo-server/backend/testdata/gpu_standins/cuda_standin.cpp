// A CUDA driver stand-in: the devices of GPU_STANDIN_CUDA; cuInit fails when
// GPU_STANDIN_CUDA_INIT is "fail". Built with STANDIN_NO_MEM it lacks the memory query.
#include <cstddef>
#include <cstring>

#include "script.h"

extern "C" {

// Answers the driver calls for initialisation, device count, handle, name and memory from a device
// list that is parsed again on each call. A handle is simply the ordinal, so the name and memory
// queries index the list with it directly. Success is 0, and a failing call leaves its output
// untouched.
__attribute__((visibility("default"))) int cuInit(unsigned int flags) {
  if (flags != 0) return 1;
  return standin::env("GPU_STANDIN_CUDA_INIT") == "fail" ? 3 : 0;
}

// Devices marked broken are counted too; they fail only when their handle is requested.
__attribute__((visibility("default"))) int cuDeviceGetCount(int* count) {
  *count = static_cast<int>(standin::devices("GPU_STANDIN_CUDA").size());
  return 0;
}

__attribute__((visibility("default"))) int cuDeviceGet(int* device, int ordinal) {
  const auto all = standin::devices("GPU_STANDIN_CUDA");
  if (ordinal < 0 || static_cast<std::size_t>(ordinal) >= all.size()) return 101;
  if (all[static_cast<std::size_t>(ordinal)].broken) return 101;
  *device = ordinal;
  return 0;
}

__attribute__((visibility("default"))) int cuDeviceGetName(char* name, int len, int device) {
  const auto all = standin::devices("GPU_STANDIN_CUDA");
  if (device < 0 || static_cast<std::size_t>(device) >= all.size() || len <= 0) return 101;
  // Writes at most len - 1 characters and leaves the last byte as the caller set it.
  std::strncpy(name, all[static_cast<std::size_t>(device)].name.c_str(),
               static_cast<std::size_t>(len) - 1);
  return 0;
}

#ifndef STANDIN_NO_MEM
__attribute__((visibility("default"))) int cuDeviceTotalMem_v2(std::size_t* bytes, int device) {
  const auto all = standin::devices("GPU_STANDIN_CUDA");
  if (device < 0 || static_cast<std::size_t>(device) >= all.size()) return 101;
  *bytes = all[static_cast<std::size_t>(device)].bytes;
  return 0;
}
#endif

}  // extern "C"
