// The code_search tool: a question in ordinary words as a search of the working directory.
#pragma once

#include <memory>

#include "vesk/tool/tool.h"

namespace vesk::tool::code_search {
std::unique_ptr<Tool> factory();
}
