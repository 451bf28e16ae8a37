// The todo_read tool: shows the checklist that todo_write keeps.
#pragma once

#include <memory>

#include "vesk/tool/tool.h"

namespace vesk::tool::todo_read {
std::unique_ptr<Tool> factory();
}
