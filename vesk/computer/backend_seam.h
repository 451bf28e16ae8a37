// A test seam for backend_for: after the name check, a test's maker builds the backend in place
// of the real ones, so every path through computer use can run over a recording backend.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vesk/computer/backend.h"

namespace vesk::computer::backend {

using Maker = std::function<std::unique_ptr<ComputerBackend>(const std::string& name,
                                                             const config::ComputerConfig&)>;
// An empty maker puts the real backends back. Not thread-safe; for tests only.
void set_maker_for_tests(Maker maker);

}  // namespace vesk::computer::backend
