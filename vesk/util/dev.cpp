// Development-run detection.
#include "vesk/util/dev.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "vesk/util/env_lock.h"

namespace vesk::util {

// Asks the environment first and reads the /proc/self/exe link only when VESK_DEV is not "1"; a
// link that cannot be read means false.
bool is_dev() {
  if (vesk::util::env::get("VESK_DEV") == "1") return true;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  return exe.filename().string().find("vesk-dev") != std::string::npos;
}

}  // namespace vesk::util
