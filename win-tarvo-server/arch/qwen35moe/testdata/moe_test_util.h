// Helpers of the hybrid mixture-of-experts tests: the generated tiny checkpoints, array reads,
// and runs of this test program as a child under its own environment (the switches these
// tests cover are read once per process).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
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

inline bool have_numpy() {
  static const bool have = std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
  return have;
}

// The transcription's expected.json needs torch as well.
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

// Where the checkpoints lie: one folder of the build tree for every test process, named after
// the scripts that write them, so that a changed generator or reference writes new ones.
inline const fs::path& models_root() {
  static const fs::path root = [] {
    const fs::path data = testkit::source_dir() / "win-tarvo-server/arch/testdata";
    uint64_t h = 1469598103934665603ull;
    for (const char* script :
         {"make_qwen35_checkpoint.py", "qwen35_reference.py", "make_dense_checkpoint.py"}) {
      for (unsigned char c : testkit::read_file(data / script)) h = (h ^ c) * 1099511628211ull;
    }
    char name[64];
    std::snprintf(name, sizeof name, "qwen35moe-%016llx", static_cast<unsigned long long>(h));
    return fs::path(QETA_BINARY_DIR) / "testdata-cache" / name;
  }();
  return root;
}

// A folder of this process for what a test and its children write.
inline const fs::path& work_root() {
  static testkit::TempDir tmp("qwen35moe");
  static const fs::path root = [] {
    const char* given = std::getenv("QETA_TEST_MOE_WORK");
    return given != nullptr ? fs::path(given) : tmp.path();
  }();
  return root;
}

// One checkpoint per variant, written once for all test processes: into a folder of this
// process, then renamed into place, so that a process never reads one half written.
inline const Model& model(const std::string& variant, bool expected = false) {
  static std::map<std::string, std::unique_ptr<Model>> models;
  const std::string name = variant + (expected ? "+expected" : "");
  auto& slot = models[name];
  if (!slot) {
    auto m = std::make_unique<Model>();
    m->dir = models_root() / name;
    if (!fs::exists(m->dir)) {
      fs::create_directories(models_root());
      const fs::path part = models_root() / (name + ".part." + std::to_string(::getpid()));
      fs::remove_all(part);
      const fs::path gen =
          testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
      const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                              variant + " " + testkit::shell_quote(part.string()) +
                              (expected ? "" : " --no-expected");
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
      // Nothing here tokenizes, and the tokenizer files are most of a checkpoint's bytes.
      fs::remove(part / "tokenizer.json");
      fs::remove(part / "tokenizer_config.json");
      std::error_code ec;
      fs::rename(part, m->dir, ec);
      if (ec) fs::remove_all(part);  // another process was first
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
// QETA_TEST_MOE_CHILD, which child-only tests wait for), in the folder `where` (created; a
// relative one under this process's work folder).
inline ChildRun run_child(const std::string& test, const std::vector<std::string>& env,
                          const fs::path& where) {
  const fs::path dir = work_root() / where;
  fs::create_directories(dir);
  std::string cmd = "cd " + testkit::shell_quote(dir.string()) + " && env";
  for (const std::string& e : env) cmd += " " + testkit::shell_quote(e);
  cmd += " QETA_TEST_MOE_CHILD=1 QETA_TEST_MOE_WORK=" + testkit::shell_quote(work_root().string());
  cmd += " " + testkit::shell_quote(fs::read_symlink("/proc/self/exe").string()) +
         " --gtest_filter=" + test + " > out 2> err";
  ChildRun r;
  r.status = std::system(cmd.c_str());
  r.out = testkit::read_file(dir / "out");
  r.err = testkit::read_file(dir / "err");
  return r;
}

}  // namespace quon::qwen35moe::test
