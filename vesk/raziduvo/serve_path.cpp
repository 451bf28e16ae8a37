/*
 * Picks the `active` link to serve, from the loaded configuration, by trying the configured slot
 * before the automatic one.
 */
#include "vesk/raziduvo/serve_path.h"

#include <vector>

#include "vesk/raziduvo/config.h"

namespace vesk::raziduvo::serve_path {
namespace fs = std::filesystem;

namespace resolve_from {
std::optional<fs::path> resolve_from(const fs::path& final_lane,
                                     const std::optional<std::string>& active_model) {
  std::vector<fs::path> candidates;
  if (active_model) candidates.push_back(final_lane / *active_model / "active");
  candidates.push_back(final_lane / "_auto" / "active");
  for (const fs::path& c : candidates) {
    std::error_code ec;
    (void)fs::status(c, ec);  // follows the link: a dangling one does not count
    // A missing or dangling link sets `ec`, so the loop moves on: with `best` dangling, `_auto` is
    // still returned if its target exists.
    if (!ec && fs::exists(c, ec)) return c;
  }
  return std::nullopt;
}
}  // namespace resolve_from

namespace active_served_path {
std::optional<fs::path> active_served_path() {
  auto cfg = config::load::load();
  if (!cfg || !cfg->enabled) return std::nullopt;
  return resolve_from::resolve_from(cfg->lanes.final_, cfg->file.active_model);
}
}  // namespace active_served_path
}  // namespace vesk::raziduvo::serve_path
