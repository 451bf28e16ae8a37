// The staging root and switch, and the model directory the local inference server is to load
// according to the staging state `raziduvo.toml`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::raziduvo {

namespace paths {
// VESK_RAZIDUVO_ROOT as given, else the model-roots file's `raziduvo_root` expanded, else ".".
std::filesystem::path raziduvo_root();
std::filesystem::path config_path();
}  // namespace paths

namespace config {
// The stored switch after VESK_RAZIDUVO_ENABLED: "0" or "false" (any case) off, any other text on.
bool effective_enabled(bool stored);
// The effective switch from the file as it is now; an unreadable file stores false.
bool enabled();
}  // namespace config

namespace serve_path {
// `<final>/<active model>/active`, else `<final>/_auto/active`: the first whose target exists
// (the link path itself is returned).
std::optional<std::filesystem::path> resolve_from(const std::filesystem::path& final_lane,
                                                  const std::optional<std::string>& active_model);
// None when the staging state cannot be read, staging is off, or no slot serves anything.
std::optional<std::filesystem::path> active_served_path();
}  // namespace serve_path

}  // namespace vesk::raziduvo
