// A checkpoint's tensors by name, as the loaders fill it and every forward pass reads it.
#pragma once

#include <string>
#include <unordered_map>

#include "win-tarvo-server/foundation/mx.h"

namespace quon {

using WeightMap = std::unordered_map<std::string, mx::array>;

}  // namespace quon
