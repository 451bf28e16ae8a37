// Development-run detection.
#include "vesk/util/dev.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vesk::util {

bool is_dev() {
  const char* flag = std::getenv("VESK_DEV");
  if (flag != nullptr && std::strcmp(flag, "1") == 0) return true;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return exe.filename().string().find("vesk-dev") != std::string::npos;
}

}  // namespace vesk::util
