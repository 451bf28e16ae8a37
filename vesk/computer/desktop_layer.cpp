// Selection of the desktop layer.
#include "vesk/computer/desktop_layer.h"

#include "vesk/computer/desktop.h"

namespace vesk::computer::desktop_layer {

namespace {
// Not owned: the layer pointed to must stay alive until it is replaced or reset.
const Layer* override_layer = nullptr;

std::expected<Inspected, std::string> inspect_app(const std::string& app) {
  auto got = inspect::inspect_app(app);
  if (!got) return std::unexpected(got.error());
  return Inspected{got->pid, got->bundle_id};
}
}  // namespace

Layer linked() { return Layer{&desktop::desktop_available, &inspect_app, &osascript::bundle_id}; }

const Layer& layer() {
  static const Layer real = linked();
  // The override is read on every call, so a replacement counts from the next call on; a reference
  // taken earlier still names the old layer.
  return override_layer ? *override_layer : real;
}

void set_layer_for_tests(const Layer* replacement) { override_layer = replacement; }

}  // namespace vesk::computer::desktop_layer
