// A HIP runtime stand-in: the devices of GPU_STANDIN_HIP, each name prefixed by STANDIN_TAG so
// that a test can tell which library file answered. Built with STANDIN_NO_MEM it lacks the
// memory query.
#include <cstddef>
#include <cstring>
#include <string>

#include "script.h"

extern "C" {

__attribute__((visibility("default"))) int hipGetDeviceCount(int* count) {
  if (standin::env("GPU_STANDIN_HIP_COUNT") == "fail") return 100;
  *count = static_cast<int>(standin::devices("GPU_STANDIN_HIP").size());
  return 0;
}

__attribute__((visibility("default"))) int hipDeviceGetName(char* name, int len, int device) {
  const auto all = standin::devices("GPU_STANDIN_HIP");
  if (device < 0 || static_cast<std::size_t>(device) >= all.size() || len <= 0) return 101;
  const std::string text =
      std::string(STANDIN_TAG) + " " + all[static_cast<std::size_t>(device)].name;
  std::strncpy(name, text.c_str(), static_cast<std::size_t>(len) - 1);
  return 0;
}

#ifndef STANDIN_NO_MEM
__attribute__((visibility("default"))) int hipDeviceTotalMem(std::size_t* bytes, int device) {
  const auto all = standin::devices("GPU_STANDIN_HIP");
  if (device < 0 || static_cast<std::size_t>(device) >= all.size()) return 101;
  *bytes = all[static_cast<std::size_t>(device)].bytes;
  return 0;
}
#endif

}  // extern "C"
