// Lane scan over the staging root.
#include "vesk/train/lanes.h"

#include <algorithm>

#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/util/utf8.h"

namespace vesk::train::models::lanes {
namespace {

namespace fs = std::filesystem;
using FoundList = std::vector<std::pair<std::string, std::string>>;

// Follows a single link, so a model reached through "active" is listed under its real directory. A
// relative target is joined to the link's parent: "m/active" pointing to "v2" gives "m/v2".
// Anything that is not a readable link comes back unchanged.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_symlink(p, ec)) return p;
  fs::path target = fs::read_symlink(p, ec);
  if (ec) return p;
  return target.is_relative() ? p.parent_path() / target : target;
}

void consider(const fs::path& p, const std::string& lane, FoundList& out) {
  const fs::path dir = resolve(p);
  if (!looks_like_model(dir)) return;
  std::string text = util::to_utf8_lossy(dir.native());
  // Duplicates are judged by resolved path, so a directory reached twice keeps the lane that found
  // it first.
  if (std::any_of(out.begin(), out.end(), [&](const auto& f) { return f.second == text; })) return;
  out.emplace_back("raziduvo:" + lane, std::move(text));
}

// A lane that cannot be opened adds nothing, and the other lanes are still scanned.
void scan_lane(const fs::path& lane_dir, const std::string& lane, FoundList& out) {
  std::error_code ec;
  fs::directory_iterator it(lane_dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    consider(it->path(), lane, out);
    consider(it->path() / "active", lane, out);
  }
}

}  // namespace

// Needs config.json plus at least one weight file directly inside; subdirectories are not
// searched.
bool looks_like_model(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "config.json", ec)) return false;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().native();
    if (name.ends_with(".safetensors") || name.ends_with(".npz")) return true;
  }
  return false;
}

FoundList from_lanes() {
  FoundList out;
  if (!raziduvo::config::enabled::enabled()) return out;
  const fs::path root = raziduvo::paths::raziduvo_root();
  // The order matters: the earliest lane names a model shared between lanes.
  for (const char* lane : {"1_base", "2_test", "3_final"}) scan_lane(root / lane, lane, out);
  return out;
}

}  // namespace vesk::train::models::lanes
