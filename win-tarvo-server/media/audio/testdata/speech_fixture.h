// Shared fixtures of the speech tests: spoken WAVs, the generated speech model and the torch
// transcription's results, made once per build tree by testdata/speech_ref.py (kept while the
// script is unchanged).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tensor/test_util.h"
#include "testkit/temp_home.h"

namespace speech_test {

namespace fs = std::filesystem;

inline fs::path fixture_dir() { return fs::path(QETA_BINARY_DIR) / "stt_fixture"; }
inline fs::path model_file() { return fixture_dir() / "model" / "model.safetensors"; }

// Why the fixtures cannot be made here; empty once they exist.
inline const std::string& fixture_problem() {
  static std::once_flag once;
  static std::string problem;
  std::call_once(once, [] {
    for (const char* tool : {"ffmpeg", "espeak-ng", "sox"}) {
      if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
        problem = std::string(tool) + " not found";
        return;
      }
    }
    const fs::path script =
        testkit::source_dir() / "win-tarvo-server/media/audio/testdata/speech_ref.py";
    const std::string cmd =
        "/usr/bin/python3 '" + script.string() + "' fixtures '" + fixture_dir().string() + "'";
    if (std::system(cmd.c_str()) != 0) problem = "fixture generator failed: " + cmd;
  });
  return problem;
}

#define REQUIRE_SPEECH_FIXTURES()                     \
  do {                                                \
    if (!speech_test::fixture_problem().empty()) {    \
      GTEST_SKIP() << speech_test::fixture_problem(); \
    }                                                 \
  } while (0)

inline const std::unordered_map<std::string, tensor::array>& ref() {
  static const auto loaded = tensor::load_safetensors((fixture_dir() / "ref.safetensors").string());
  return loaded.first;
}

// max |got - want| / max |want| over all elements; shapes must agree.
inline double relative_error(const tensor::array& got, const tensor::array& want) {
  EXPECT_EQ(got.shape(), want.shape());
  const std::vector<double> a = tensor::testing::values(got), b = tensor::testing::values(want);
  if (a.size() != b.size()) return INFINITY;
  double diff = 0, scale = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, std::abs(a[i] - b[i]));
    scale = std::max(scale, std::abs(b[i]));
  }
  return scale > 0 ? diff / scale : diff;
}

inline double max_abs_diff(const tensor::array& got, const tensor::array& want) {
  EXPECT_EQ(got.shape(), want.shape());
  const std::vector<double> a = tensor::testing::values(got), b = tensor::testing::values(want);
  if (a.size() != b.size()) return INFINITY;
  double diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::abs(a[i] - b[i]));
  return diff;
}

}  // namespace speech_test
