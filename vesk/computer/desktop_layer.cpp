// Selection of the desktop layer.
#include "vesk/computer/desktop_layer.h"

namespace vesk::computer::desktop_layer {

namespace {
const Layer* override_layer = nullptr;
}

const Layer& layer() {
  static const Layer real = linked();
  return override_layer ? *override_layer : real;
}

void set_layer_for_tests(const Layer* replacement) { override_layer = replacement; }

}  // namespace vesk::computer::desktop_layer
