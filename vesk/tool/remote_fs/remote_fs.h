// Paths from a remote client mapped onto the local file system, kept inside one root.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vesk::tool {

class RemoteFs {
 public:
  explicit RemoteFs(std::filesystem::path root) : root(std::move(root)) {}

  // The canonical path of an existing file or directory inside the root.
  std::expected<std::filesystem::path, std::string> resolve(std::string_view path) const;
  // Where a new file may be created inside the root: the canonical (existing) parent joined
  // with the final component. An existing final component that is a symbolic link must point
  // inside the root as well.
  std::expected<std::filesystem::path, std::string> resolve_for_create(std::string_view path) const;

  std::filesystem::path root;
};

}  // namespace vesk::tool
