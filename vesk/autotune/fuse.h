// Merging a LoRA adapter into a full model directory with the outside fuse tool.
#pragma once

#include <filesystem>
#include <string>

#include "vesk/util/error.h"

namespace vesk::raziduvo::ops::autotune::fuse {

// Runs `mlx_lm.fuse --model M --adapter-path A --save-path S` with the terminal's streams and
// waits for it; a non-zero exit is an error.
Result<void> run(const std::string& model, const std::filesystem::path& adapter_path,
                 const std::filesystem::path& save_path);

}  // namespace vesk::raziduvo::ops::autotune::fuse
