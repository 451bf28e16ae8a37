// The image_view tool: a local image returned to the model as a data URL.
#pragma once

#include <memory>

#include "vesk/tool/image_view/image_src/image_src.h"
#include "vesk/tool/tool.h"

namespace vesk::tool::image_view {

std::unique_ptr<Tool> factory();

}  // namespace vesk::tool::image_view
