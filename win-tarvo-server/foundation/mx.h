// The server's one door to the array framework.
#pragma once

#include "tensor/tensor.h"

namespace mx = ::tensor;
