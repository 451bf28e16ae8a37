// Helpers of the hybrid mixture-of-experts tests: the generated tiny checkpoints, array reads,
// and runs of this test program as a child under its own environment (the switches these
// tests cover are read once per process).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon::qwen35moe::test {

namespace fs = std::filesystem;

constexpr int kVocab = 384, kHidden = 64, kLayers = 4, kExperts = 8, kTopK = 2;

inline bool have_torch() {
  static const bool have =
      std::system("/usr/bin/python3 -c 'import numpy, torch' >/dev/null 2>&1") == 0;
  return have;
}

struct Model {
  fs::path dir;
  ModelConfig config;
  WeightMap weights;
  json::Value expected;
};

// Where the checkpoints are written: a fresh temporary folder, unless a parent process handed
// its own over in QETA_TEST_MOE_ROOT.
inline const fs::path& models_root() {
  static testkit::TempDir tmp("qwen35moe");
  static const fs::path root = [] {
    const char* given = std::getenv("QETA_TEST_MOE_ROOT");
    return given != nullptr ? fs::path(given) : tmp.path();
  }();
  return root;
}

// One checkpoint per variant for the whole program (and its children).
inline const Model& model(const std::string& variant, bool expected = false) {
  static std::map<std::string, std::unique_ptr<Model>> models;
  auto& slot = models[variant + (expected ? "+expected" : "")];
  if (!slot) {
    auto m = std::make_unique<Model>();
    m->dir = models_root() / (variant + (expected ? "+expected" : ""));
    // The file each write ends with tells a complete checkpoint from one still being written.
    if (!fs::exists(m->dir / (expected ? "expected.json" : "model.safetensors.index.json"))) {
      const fs::path gen =
          testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
      const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                              variant + " " + testkit::shell_quote(m->dir.string()) +
                              (expected ? "" : " --no-expected");
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    }
    m->config = load_config(m->dir.string());
    m->weights = load_weights(m->dir.string());
    if (expected) m->expected = json::parse_file((m->dir / "expected.json").string());
    slot = std::move(m);
  }
  return *slot;
}

inline std::vector<double> values(const mx::array& a) {
  mx::array c = mx::astype(mx::contiguous(a), mx::float64);
  c.eval();
  return {c.data<double>(), c.data<double>() + c.size()};
}

inline std::string bits(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  std::string s = std::string(mx::dtype_name(c.dtype())) + "[";
  for (int d : c.shape()) s += std::to_string(d) + ",";
  return s + "]" + std::string(c.data<char>(), c.nbytes());
}

inline double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

inline mx::array tokens(const std::vector<int>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// What a child run left: its exit status and its two output streams.
struct ChildRun {
  int status = -1;
  std::string out, err;
};

// Runs the test `test` ("Suite.Name") of this program as a child with `env` added (and
// QETA_TEST_MOE_CHILD, which child-only tests wait for), in `dir`
// (created), QETA_TEST_MOE_ROOT naming the folder of the checkpoints it may reuse.
inline ChildRun run_child(const std::string& test, const std::vector<std::string>& env,
                          const fs::path& dir) {
  const fs::path& root = models_root();
  fs::create_directories(dir);
  std::string cmd = "cd " + testkit::shell_quote(dir.string()) + " && env";
  for (const std::string& e : env) cmd += " " + testkit::shell_quote(e);
  cmd += " QETA_TEST_MOE_CHILD=1 QETA_TEST_MOE_ROOT=" + testkit::shell_quote(root.string());
  cmd += " " + testkit::shell_quote(fs::read_symlink("/proc/self/exe").string()) +
         " --gtest_filter=" + test + " > out 2> err";
  ChildRun r;
  r.status = std::system(cmd.c_str());
  r.out = testkit::read_file(dir / "out");
  r.err = testkit::read_file(dir / "err");
  return r;
}

}  // namespace quon::qwen35moe::test
