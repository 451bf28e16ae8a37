// The model directory the local inference server is to load, as the staging state says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::raziduvo::serve_path {
namespace resolve_from {
// `<final>/<active model>/active`, else `<final>/_auto/active`: the first whose target exists
// (the link path itself is returned).
std::optional<std::filesystem::path> resolve_from(const std::filesystem::path& final_lane,
                                                  const std::optional<std::string>& active_model);
}  // namespace resolve_from
namespace active_served_path {
// None when the staging state cannot be read, staging is off, or no slot serves anything.
std::optional<std::filesystem::path> active_served_path();
}  // namespace active_served_path
}  // namespace vesk::raziduvo::serve_path
