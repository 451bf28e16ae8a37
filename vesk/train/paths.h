// Where the training commands keep their files: the training root and the paths under it.
// Computed on every call; computing a path creates nothing.
#pragma once

#include <filesystem>
#include <string>

namespace vesk::train::paths {

// VESK_TRAIN_ROOT when set, valid UTF-8 and not empty (taken as written), else
// ~/.vesk/train ("." in place of a missing home).
std::filesystem::path train_root();
std::filesystem::path recipe_path();
std::filesystem::path runs_dir();
std::filesystem::path run_dir(const std::string& id);
std::filesystem::path datasets_dir();
std::filesystem::path dry_run_dir();
// `2_test/train-lora` under the staging root.
std::filesystem::path default_adapter_dir();

}  // namespace vesk::train::paths
