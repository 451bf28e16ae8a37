// GGUF v3 and safetensors files written by Python and numpy read back through the host readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/weight_readers.h"

namespace quon {
namespace {

// Runs a Python script that writes a GGUF file, a safetensors file and expect.json into a
// temporary directory, then loads both files and compares their tensors with the JSON. hex and
// dtype_name turn a tensor's bytes and type into the strings that expect.json holds, so
// expect_matches compares text with text. The suite runs once with 32 and once with 64 as the
// script's last argument.
std::string hex(const Tensor& t) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  const auto* p = static_cast<const unsigned char*>(t.data_ptr());
  for (uint64_t i = 0; i < t.nbytes(); ++i) {
    // High nibble first: byte 0x1f becomes "1f". The unsigned pointer keeps bytes from 0x80 up
    // from giving a negative index.
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

const char* dtype_name(DType d) {
  switch (d) {
    case DType::F32:
      return "F32";
    case DType::F16:
      return "F16";
    case DType::BF16:
      return "BF16";
    case DType::Q4_0:
      return "Q4_0";
    case DType::Q8_0:
      return "Q8_0";
    case DType::Q4_K:
      return "Q4_K";
  }
  return "?";
}

// Equal sizes plus every expected name being found means the name sets are the same. A failed
// ASSERT leaves only this helper, so the test still goes on to the next file.
void expect_matches(const HostTensorMap& got, const json::Value& want) {
  ASSERT_EQ(got.size(), want.obj.size());
  for (const auto& [name, w] : want.obj) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    const Tensor& t = got.at(name);
    std::vector<uint64_t> shape;
    for (const auto& d : w["shape"].arr) shape.push_back(static_cast<uint64_t>(d.num));
    EXPECT_EQ(t.shape, shape);
    EXPECT_EQ(dtype_name(t.dtype), w["dtype"].str);
    EXPECT_EQ(hex(t), w["hex"].str);
  }
}

class WeightFilesPeer : public testing::TestWithParam<int> {};

TEST_P(WeightFilesPeer, ReadBackAsWritten) {
  testkit::TempDir dir;
  const std::string script =
      (testkit::source_dir() / "win-tarvo-server/model/testdata/make_weight_files.py").string();
  const std::string cmd =
      "/usr/bin/python3 " + script + " " + dir.path().string() + " " + std::to_string(GetParam());
  // Stops here when the script fails, since the files read below would not have been written.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const json::Value expect = json::parse_file((dir.path() / "expect.json").string());
  expect_matches(load_gguf((dir.path() / "tiny.gguf").string()), expect["gguf"]);
  expect_matches(load_safetensors((dir.path() / "tiny.safetensors").string()),
                 expect["safetensors"]);
}

INSTANTIATE_TEST_SUITE_P(Alignments, WeightFilesPeer, testing::Values(32, 64));

}  // namespace
}  // namespace quon
