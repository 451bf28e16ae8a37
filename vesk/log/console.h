// The console trace buffer the full-screen session shows as toasts. Nothing writes trace lines
// in this build, so the buffer stays empty.
#pragma once

#include <string>
#include <vector>

namespace vesk::log::console {
namespace drain {
// The buffered lines, oldest first; the buffer is left empty.
std::vector<std::string> drain();
}  // namespace drain
void push(std::string line);
}  // namespace vesk::log::console
