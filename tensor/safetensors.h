// safetensors files: lazy zero-copy loading through a shared read-only mapping, and saving.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

using SafetensorsLoad =
    std::pair<std::unordered_map<std::string, array>, std::unordered_map<std::string, std::string>>;

// Maps the file once and returns unevaluated arrays; evaluating one gives a view into the
// mapping (a copy only when the tensor's bytes are misaligned for its dtype). The header is
// checked strictly; any fault throws std::runtime_error naming the file.
SafetensorsLoad load_safetensors(const std::string& file, StreamOrDevice s = {});

// Evaluates the arrays and writes them row-major under sorted names, the header padded with
// spaces to a multiple of 8 bytes. Writes a temporary file beside `file` and renames it over,
// so a file that is mapped by a loaded model is never truncated under it.
void save_safetensors(const std::string& file, const std::unordered_map<std::string, array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata = {});

}  // namespace tensor
