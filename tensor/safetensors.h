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

// Entry `index` of the leading axis of `a`, that axis removed. For a tensor of load_safetensors
// that is not evaluated yet, only the entry's own bytes are read, with a positional read into a
// buffer of its own: the tensor stays unevaluated, nothing of it counts as active and its
// mapped pages are neither touched nor read ahead, and dropping the result frees the buffer.
// Any other array gives squeeze(slice(a)) along axis 0. Throws std::out_of_range for an index
// outside the axis or an array without dimensions.
array leading_slice(const array& a, int index, StreamOrDevice s = {});

// Evaluates the arrays and writes them row-major under sorted names, the header padded with
// spaces to a multiple of 8 bytes. Writes a temporary file beside `file` and renames it over,
// so a file that is mapped by a loaded model is never truncated under it.
void save_safetensors(const std::string& file, const std::unordered_map<std::string, array>& arrays,
                      const std::unordered_map<std::string, std::string>& metadata = {});

}  // namespace tensor
