// Segments of the full-screen status bar.
#include "vesk/repl/rendering/status_bar_model.h"

#include <fmt/format.h>

#include "vesk/util/model_name.h"

namespace vesk::repl::rendering::status_bar_model {

namespace segments {
// Segments come in display order. Each one after the first brings its own two leading spaces, so
// they can be joined without a separator.
std::vector<SbSegment> segments(const StatusBarModel& m) {
  std::vector<SbSegment> out;
  out.push_back({fmt::format("⏵⏵ {} permissions on", m.mode_label), 0});
  if (m.queued > 0) out.push_back({fmt::format("  ⏵⏵ {} queued", m.queued), 3});
  if (m.monitors > 0)
    out.push_back({fmt::format("  ⏳ {} monitor{}", m.monitors, m.monitors == 1 ? "" : "s"), 3});
  // One slot with three candidates: an added directory hides the steering note, and either of them
  // hides the key hint.
  if (m.added_dir)
    out.push_back({"  " + *m.added_dir, 2});
  else if (m.steering)
    out.push_back({"  steering mode — enter to redirect", 1});
  else
    out.push_back({"  (shift+tab to cycle) · ◐ medium · /effort", 1});
  if (m.remote) out.push_back({"  Remote Vesk active", 3});
  std::string chip = widgets::context_stat::format::chip::chip(m.usage);
  if (!chip.empty()) out.push_back({"  " + chip, 1});
  if (m.info && !m.info->empty()) out.push_back({"  " + *m.info, 1});
  return out;
}
}  // namespace segments

namespace info {
std::string format(std::string_view provider, std::string_view model, std::string_view directory,
                   std::string_view branch) {
  std::vector<std::string> parts;
  if (!model.empty()) {
    std::string name = util::model_name::display(model);
    // The provider appears only as a prefix to the model; with an empty model it is left out too.
    parts.push_back(provider.empty() ? name : fmt::format("{}/{}", provider, name));
  }
  std::size_t slash = directory.rfind('/');
  // Keeps what follows the last slash: "/home/me/app" gives "app". A path ending in a slash gives
  // an empty name, which is then skipped.
  std::string_view last = slash == directory.npos ? directory : directory.substr(slash + 1);
  if (!last.empty()) parts.emplace_back(last);
  if (!branch.empty()) parts.emplace_back(branch);
  return fmt::format("{}", fmt::join(parts, " · "));
}
}  // namespace info

}  // namespace vesk::repl::rendering::status_bar_model
