// plan.md of a directory: read, written whole, removed.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vesk::plan {

struct Plan {
  std::filesystem::path path;  // <dir>/plan.md
  std::string content;

  // An empty plan for `dir`; the file is not touched.
  static Plan create(const std::filesystem::path& dir);
  // Nothing when the file is missing or not UTF-8 text.
  static std::optional<Plan> read(const std::filesystem::path& dir);
  // Replaces the file whole (atomically); a missing directory is an error.
  std::expected<void, std::error_code> write() const;
  // A missing file is an error.
  static std::expected<void, std::error_code> remove(const std::filesystem::path& dir);
  static bool exists(const std::filesystem::path& dir);
};

}  // namespace vesk::plan
