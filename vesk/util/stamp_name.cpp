// Leaf names and time stamps for backup and trash entries.
#include "vesk/util/stamp_name.h"

#include <chrono>

#include "vesk/util/utf8.h"

namespace vesk::util::detail {

std::string leaf_name(const std::filesystem::path& path, const std::string& fallback) {
  // "dir/" names "dir": drop trailing separators before taking the last component.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::string leaf = std::filesystem::path(text).filename().native();
  if (leaf.empty() || leaf == "." || leaf == ".." || leaf == "/") return fallback;
  return to_utf8_lossy(leaf);
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace vesk::util::detail
