// The model directories of the staging lanes, as training and the local backend look for them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vesk::train::models::lanes {

// A directory holding a regular `config.json` and an entry named "*.safetensors" or "*.npz".
bool looks_like_model(const std::filesystem::path& dir);

// With staging on: ("raziduvo:{lane}", path) for each model directory in "1_base", "2_test" and
// "3_final" under the staging root (each entry and its "active" link), without repeats.
std::vector<std::pair<std::string, std::string>> from_lanes();

}  // namespace vesk::train::models::lanes
