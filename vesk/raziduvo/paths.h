// Where staged models live: the raziduvo root, its three lanes, the final slots, and the guard
// that keeps every write out of the base lane.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "vesk/raziduvo/types.h"
#include "vesk/util/error.h"

namespace vesk::raziduvo {

namespace paths {
namespace root {
namespace raziduvo_root {
// VESK_RAZIDUVO_ROOT as given, else the model-roots file's `raziduvo_root` expanded, else ".".
std::filesystem::path raziduvo_root();
}  // namespace raziduvo_root
namespace default_root {
// The root as the model-roots file gives it, whatever the environment says.
std::filesystem::path default_root();
}  // namespace default_root
namespace config_path {
std::filesystem::path config_path();
}  // namespace config_path
}  // namespace root
using root::config_path::config_path;
using root::default_root::default_root;
using root::raziduvo_root::raziduvo_root;

namespace lanes {
namespace resolve_lane {
// Absent: root/<default name>; absolute: unchanged; relative: joined to the root.
std::filesystem::path resolve_lane(const std::filesystem::path& root,
                                   const std::optional<std::string>& configured,
                                   const std::string& default_name);
}  // namespace resolve_lane
namespace resolved_lanes {
types::ResolvedLanes resolved_lanes(const std::filesystem::path& root,
                                    const types::LaneRoots& lanes);
}  // namespace resolved_lanes
namespace ensure_lane_dirs {
// Creates base, test and final (with parents) in that order; the first failure is returned.
Result<void> ensure_lane_dirs(const types::ResolvedLanes& lanes);
}  // namespace ensure_lane_dirs
}  // namespace lanes

namespace slots {
namespace final_slot_dir {
std::filesystem::path final_slot_dir(const types::ResolvedLanes& lanes, const std::string& slot);
}
namespace active_link {
std::filesystem::path active_link(const types::ResolvedLanes& lanes, const std::string& slot);
}
namespace history_dir {
std::filesystem::path history_dir(const types::ResolvedLanes& lanes, const std::string& slot);
}
}  // namespace slots
}  // namespace paths

namespace lanes::base {
namespace normalize {
// The canonical form of the path, or of its nearest existing ancestor with the missing names
// joined back on; the path unchanged when no ancestor exists.
std::filesystem::path normalize(const std::filesystem::path& path);
}  // namespace normalize
namespace is_under_base {
// Equal to the base or below it, compared component by component after normalizing both.
bool is_under_base(const std::filesystem::path& path, const std::filesystem::path& base);
}  // namespace is_under_base
namespace guard_write {
// A permission error for a path in the base lane.
Result<void> guard_write(const std::filesystem::path& path, const std::filesystem::path& base);
}  // namespace guard_write
}  // namespace lanes::base

}  // namespace vesk::raziduvo
