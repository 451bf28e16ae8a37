/*
 * Works out where the raziduvo root, its config file, lanes and slots lie, and refuses writes that
 * fall in the base lane. The root comes from the environment or the model-roots file, and the
 * lanes are then resolved against it. Most of this only composes paths; ensure_lane_dirs creates
 * directories, and the guard reads the disk to compare canonical paths.
 */
#include "vesk/raziduvo/paths.h"

#include <vector>

#include "vesk/model_files/roots/roots.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo {
namespace fs = std::filesystem;

namespace paths {
namespace root {
namespace default_root {
fs::path default_root() {
  auto roots = model_catalog::roots::file();
  if (roots.raziduvo_root) return model_catalog::roots::expand(*roots.raziduvo_root);
  return fs::path(".");
}
}  // namespace default_root

namespace raziduvo_root {
fs::path raziduvo_root() {
  auto v = util::env::get("VESK_RAZIDUVO_ROOT");
  // A value that is not valid UTF-8 counts as unset. A valid one is not expanded, so a leading "~"
  // stays literal, unlike in the roots file.
  if (v && util::is_valid_utf8(*v)) return fs::path(*v);
  return default_root::default_root();
}
}  // namespace raziduvo_root

namespace config_path {
fs::path config_path() { return raziduvo_root::raziduvo_root() / "raziduvo.toml"; }
}  // namespace config_path
}  // namespace root

namespace lanes {
namespace resolve_lane {
fs::path resolve_lane(const fs::path& root, const std::optional<std::string>& configured,
                      const std::string& default_name) {
  // With root /s and default 1_base: absent gives /s/1_base, "x" gives /s/x, and "/d/x" gives
  // /d/x.
  if (!configured) return root / default_name;
  return root / fs::path(*configured);  // an absolute value replaces the root
}
}  // namespace resolve_lane

namespace resolved_lanes {
types::ResolvedLanes resolved_lanes(const fs::path& root, const types::LaneRoots& lanes) {
  using resolve_lane::resolve_lane;
  return {resolve_lane(root, lanes.base, "1_base"), resolve_lane(root, lanes.test, "2_test"),
          resolve_lane(root, lanes.final_, "3_final")};
}
}  // namespace resolved_lanes

namespace ensure_lane_dirs {
Result<void> ensure_lane_dirs(const types::ResolvedLanes& lanes) {
  for (const fs::path* dir : {&lanes.base, &lanes.test, &lanes.final_}) {
    std::error_code ec;
    // A directory that already exists is not an error, so repeated calls are fine. Lanes made
    // before a failure stay in place.
    fs::create_directories(*dir, ec);
    if (ec) return fail(Error::io(ec));
  }
  return {};
}
}  // namespace ensure_lane_dirs
}  // namespace lanes

namespace slots {
namespace final_slot_dir {
fs::path final_slot_dir(const types::ResolvedLanes& lanes, const std::string& slot) {
  return lanes.final_ / slot;
}
}  // namespace final_slot_dir
namespace active_link {
fs::path active_link(const types::ResolvedLanes& lanes, const std::string& slot) {
  return lanes.final_ / slot / "active";
}
}  // namespace active_link
namespace history_dir {
fs::path history_dir(const types::ResolvedLanes& lanes, const std::string& slot) {
  return lanes.final_ / slot / "history";
}
}  // namespace history_dir
}  // namespace slots
}  // namespace paths

namespace lanes::base {
namespace normalize {
// When only /b exists, /b/new/x collects "x" and "new" on the way up, resolves /b, then joins the
// names back on.
fs::path normalize(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  if (!ec) return canon;
  std::vector<fs::path> names;
  fs::path cur = path;
  while (true) {
    if (cur.has_filename()) {
      fs::path name = cur.filename();
      if (name != "." && name != "..") names.push_back(name);
    }
    fs::path parent = cur.parent_path();
    // The parent of a root is itself and the parent of a single relative name is empty; stopping
    // on both is what ends the loop.
    if (parent == cur || parent.empty()) return path;
    cur = parent;
    canon = fs::canonical(cur, ec);
    if (!ec) break;
  }
  // Names were collected from the leaf upwards, so they are joined in reverse.
  for (auto it = names.rbegin(); it != names.rend(); ++it) canon /= *it;
  return canon;
}
}  // namespace normalize

namespace is_under_base {
bool is_under_base(const fs::path& path, const fs::path& base) {
  const fs::path p = normalize::normalize(path);
  const fs::path b = normalize::normalize(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing separator
    // Whole components are compared, so /s/1_base2 is not under /s/1_base.
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}
}  // namespace is_under_base

namespace guard_write {
Result<void> guard_write(const fs::path& path, const fs::path& base) {
  if (is_under_base::is_under_base(path, base)) {
    return fail(Error::permission("never_mutate_base: writes to " + base.string() +
                                  " are forbidden"));
  }
  return {};
}
}  // namespace guard_write
}  // namespace lanes::base
}  // namespace vesk::raziduvo
