// Tensors written by the torch transcriptions of testdata: index.json names each tensor's shape
// and raw little-endian float32 file.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::testraw {

// Runs testdata/SCRIPT into a fresh directory and reads back every tensor it wrote.
inline WeightMap run_reference(const std::string& script) {
  testkit::TempDir dir("qeta-raw");
  const std::string cmd =
      "/usr/bin/python3 " +
      (testkit::source_dir() / "win-tarvo-server/media/testdata" / script).string() + " " +
      dir.path().string();
  WeightMap out;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << cmd;
    return out;
  }
  const json::Value index = json::parse_file((dir.path() / "index.json").string());
  for (const auto& [name, entry] : index.obj) {
    mx::Shape shape;
    size_t n = 1;
    for (const json::Value& d : entry["shape"].arr) {
      shape.push_back(static_cast<int32_t>(d.num));
      n *= static_cast<size_t>(d.num);
    }
    const std::string raw = testkit::read_file(dir.path() / entry["file"].str);
    EXPECT_EQ(raw.size(), n * 4) << name;
    std::vector<float> v(n);
    std::memcpy(v.data(), raw.data(), std::min(raw.size(), n * 4));
    out.emplace(name, mx::array(v.begin(), shape, mx::float32));
  }
  return out;
}

// Equal within float32 tolerance: |got - want| <= 1e-4 * (1 + |want|) everywhere.
inline void expect_close(const mx::array& got, const mx::array& want) {
  ASSERT_EQ(got.shape(), want.shape());
  mx::array g = mx::contiguous(mx::astype(got, mx::float32));
  mx::array e = mx::contiguous(want);
  mx::eval(g, e);
  double worst = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    const double d = std::fabs(g.data<float>()[i] - e.data<float>()[i]);
    worst = std::max(worst, d / (1e-4 * (1 + std::fabs(e.data<float>()[i]))));
  }
  EXPECT_LE(worst, 1.0) << "worst difference, in tolerances";
}

}  // namespace quon::testraw
