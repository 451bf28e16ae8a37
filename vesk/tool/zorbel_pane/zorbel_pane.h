// The zorbel_pane tool: asks the connected terminal-pane clients to start a program in a pane.
#pragma once

#include <memory>

#include "vesk/tool/tool.h"

namespace vesk::tool::zorbel_pane {
std::unique_ptr<Tool> factory();
}
