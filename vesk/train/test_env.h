// Test scaffolding of the training commands: a private home, training root and staging root,
// and the stand-in trainer's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::train::testing {

inline std::filesystem::path standin_bin_dir() {
  return testkit::source_dir() / "vesk/train/testdata/bin";
}

struct TrainEnv {
  testkit::TempHome home;
  std::filesystem::path root = home.path() / "trainroot";
  std::filesystem::path staging = home.path() / "staging";
  testkit::ScopedEnv train_root{"VESK_TRAIN_ROOT", root.c_str()};
  testkit::ScopedEnv staging_root{"VESK_RAZIDUVO_ROOT", staging.c_str()};
  testkit::ScopedEnv staging_on{"VESK_RAZIDUVO_ENABLED", "1"};
  testkit::ScopedEnv hf_token{"HF_TOKEN", nullptr};
};

// PATH with only the system folders, optionally led by `first`.
inline std::string path_with(const std::optional<std::filesystem::path>& first) {
  std::string p = "/usr/bin:/bin";
  if (first) p = first->string() + ":" + p;
  return p;
}

}  // namespace vesk::train::testing
