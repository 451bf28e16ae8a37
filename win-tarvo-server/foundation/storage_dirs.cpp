// Storage directory resolution from the environment.
#include "win-tarvo-server/foundation/storage_dirs.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quon {
namespace {

const char* counting(const char* var) {
  if (var == nullptr) return nullptr;
  const char* v = std::getenv(var);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Raises std::filesystem::filesystem_error when the platform has no temporary directory.
std::filesystem::path system_temp() { return std::filesystem::temp_directory_path(); }

}  // namespace

std::string xmem_root() {
  if (const char* v = counting("QETA_XMEM_DIR")) return v;
  if (const char* v = counting("QETA_EXTENDED_MEMORY")) return v;
  return "";
}

std::string xmem_subdir(const char* name) {
  std::string root = xmem_root();
  if (root.empty() || name == nullptr || *name == '\0') return "";
  return (std::filesystem::path(root) / name).string();
}

std::string xmem_resolved(const char* var, const char* subdir, const std::string& fallback) {
  if (const char* v = counting(var)) return v;
  std::string sub = xmem_subdir(subdir);
  if (!sub.empty()) return sub;
  return fallback;
}

namespace {

// The attention-state disk tier holds another process's saved state: by default it lives in the
// user's own cache directory, not in the temporary directory every user can write to.
std::string kv_tier_default() {
  const char* xdg = counting("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/')
    return (std::filesystem::path(xdg) / "qeta-kv-tier").string();
  if (const char* home = counting("HOME"))
    return (std::filesystem::path(home) / ".cache" / "qeta-kv-tier").string();
  return (system_temp() / ("qeta-kv-tier-" + std::to_string(::geteuid()))).string();
}

}  // namespace

std::string xmem_kv_dir() { return xmem_resolved("QETA_KV_TIER_DIR", "kv", kv_tier_default()); }

std::string xmem_split_root() {
  std::string tmp = system_temp().string();
  return xmem_resolved("QETA_SPLIT_DIR", "split", tmp);
}

std::string xmem_cache_dir() { return xmem_resolved("QETA_CACHE_DIR", "cache", ""); }

std::string xmem_session_dir() { return xmem_resolved("QETA_SESSION_DIR", "session", ""); }

}  // namespace quon
