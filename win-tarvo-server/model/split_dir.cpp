// Split directory naming.
#include "win-tarvo-server/model/split_dir.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "win-tarvo-server/foundation/storage_dirs.h"

namespace quon {

namespace fs = std::filesystem;

namespace {

// FNV-1a: the name must stay the same across builds and runs, which std::hash does not promise.
uint64_t path_hash(const std::string& text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

std::string split_dir_for(const std::string& model_dir) {
  const fs::path root = xmem_split_root();
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(model_dir, ec);
  if (ec) canonical = fs::path(model_dir).lexically_normal();
  // A trailing separator leaves an empty last component; both spellings name one model.
  if (canonical.has_filename() == false) canonical = canonical.parent_path();
  std::string name = canonical.filename().string();
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(path_hash(canonical.string())));
  return (root / ("qeta-split-" + name + "-" + hash)).string();
}

}  // namespace quon
