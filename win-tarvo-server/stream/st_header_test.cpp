// Reading safetensors headers without their tensors, and the header of a group shard.
#include "win-tarvo-server/stream/st_header.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::error_of;
using sttest::write_raw_st;

// Pins down what read_st_header accepts and the exact messages it throws, then the text
// ckpt::build_header produces. Most fixtures are files in a temporary directory made by
// write_raw_st, which puts the header length in front of any text, so broken headers can be tested
// too. Failures are compared through error_of, which returns an empty string when nothing was
// thrown, so a missing error fails the comparison as well. The last tests join both sides: a built
// header is written out and read back by read_st_header and by the framework's loader.
const std::string kMalformed = "read_st_header: malformed header JSON in ";

// The boundary rows share a payload of 4 bytes: an end offset of 4 is accepted, 5 is refused, and
// so is an end below its begin. The metadata-only row expects 0 entries because "__metadata__" is
// not reported as a tensor.
TEST(ReadStHeader, AcceptsAndRefuses) {
  testkit::TempDir tmp;
  const struct {
    const char* label;
    std::string header;
    std::string payload;
    std::string error;  // empty: accepted
    size_t entries;
  } cases[] = {
      {"header only, tensor of zero bytes",
       R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", "", "", 1},
      {"header only, tensor with bytes",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", "",
       "read_st_header: tensor offsets exceed payload in ", 0},
      {"end at the payload size", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
       "abcd", "", 1},
      {"end one past the payload", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,5]}})",
       "abcd", "read_st_header: tensor offsets exceed payload in ", 0},
      {"end below begin", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", "abcd",
       "read_st_header: tensor offsets exceed payload in ", 0},
      {"metadata only", R"({"__metadata__":{"format":"pt"}})", "", "", 0},
      {"spaces after colons and commas",
       R"({"a": {"dtype": "F16", "shape": [2, 1], "data_offsets": [0, 4]}, "b": {"dtype": "F16", "shape": [], "data_offsets": [4, 6]}})",
       "123456", "", 2},
      {"offset that is no number", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[x,4]}})",
       "abcd", kMalformed, 0},
      {"offsets list not closed", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4}})",
       "abcd", kMalformed, 0},
      {"members without a comma",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]} "b":{"dtype":"F32"}})", "abcd",
       kMalformed, 0},
      {"cut short", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4)", "abcd", kMalformed,
       0},
  };
  // Numbers the files f0, f1 and so on, so that no case reads the file of an earlier one.
  int i = 0;
  for (const auto& c : cases) {
    const auto path = tmp.path() / ("f" + std::to_string(i++) + ".safetensors");
    write_raw_st(path, c.header, c.payload);
    if (c.error.empty()) {
      std::vector<StTensorEntry> got;
      EXPECT_NO_THROW(got = read_st_header(path.string())) << c.label;
      EXPECT_EQ(got.size(), c.entries) << c.label;
    } else if (c.error == kMalformed) {
      // The parser's own reason follows the file's name.
      EXPECT_EQ(
          error_of([&] { read_st_header(path.string()); }).rfind(c.error + path.string() + ": ", 0),
          0u)
          << c.label;
    } else {
      EXPECT_EQ(error_of([&] { read_st_header(path.string()); }), c.error + path.string())
          << c.label;
    }
  }
}

TEST(ReadStHeader, LengthField) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  // Shorter than the length field.
  testkit::write_file(dir + "/short", "abc");
  // Length 0.
  write_raw_st(dir + "/zero", "");
  // Length field promises more than the file holds.
  testkit::write_file(dir + "/cut", std::string("\x10\0\0\0\0\0\0\0{}", 10));
  // The cut file has 10 bytes: its length field says 16, but only the 2 bytes "{}" follow. Nothing
  // creates the absent file, so opening it must fail.
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"/short", "read_st_header: implausible header length in "},
      {"/zero", "read_st_header: implausible header length in "},
      {"/cut", "read_st_header: truncated header in "},
      {"/absent", "read_st_header: cannot open "},
  };
  for (const auto& c : cases) {
    const std::string path = dir + c.file;
    EXPECT_EQ(error_of([&] { read_st_header(path); }), c.error + path) << c.file;
  }
}

// The largest header accepted is 64 MiB; one byte more is refused. The files are sparse: an
// opening brace and then zero bytes, which hold no tensor.
TEST(ReadStHeader, LargestHeaderLength) {
  testkit::TempDir tmp;
  // 67108864 is 64 * 1024 * 1024, the limit itself; the second value is the first one refused.
  for (const uint64_t n : {uint64_t{67108864}, uint64_t{67108865}}) {
    const std::string path = (tmp.path() / ("h" + std::to_string(n))).string();
    {
      // The inner block closes the stream before resize_file runs; otherwise buffered bytes could
      // still be unwritten when the file is extended.
      std::ofstream out(path, std::ios::binary);
      // Lowest byte first: 67108864 is 0x04000000, so the bytes are 0, 0, 0, 4 and then four
      // zeros.
      for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xff));
      out << "{}";  // an empty object, then zero bytes up to the length
    }
    // The 8 bytes of the length field come on top of n, so the file holds exactly the header it
    // declares and cannot count as truncated.
    std::filesystem::resize_file(path, 8 + n);
    if (n == 67108864) {
      EXPECT_TRUE(read_st_header(path).empty());
    } else {
      EXPECT_EQ(error_of([&] { read_st_header(path); }),
                "read_st_header: implausible header length in " + path);
    }
  }
}

TEST(ReadStHeader, FieldsOfFrameworkFile) {
  testkit::TempDir tmp;
  const std::string path = (tmp.path() / "m.safetensors").string();
  WeightMap m;
  m.emplace("w", mx::array(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3}, mx::float16));
  // A scalar, to cover the empty shape; its dtype is F32 while "w" is converted to F16.
  m.emplace("s", mx::array(2.0f));
  mx::save_safetensors(path, m);
  const std::vector<StTensorEntry> got = read_st_header(path);
  ASSERT_EQ(got.size(), 2u);
  // The framework writes names sorted.
  EXPECT_EQ(got[0].name, "s");
  EXPECT_EQ(got[0].dtype, "F32");
  EXPECT_TRUE(got[0].shape.empty());
  // Only the difference is checked, since where the framework places a tensor is its own choice:
  // one F32 value takes 4 bytes, and the six F16 values of "w" take 12.
  EXPECT_EQ(got[0].end - got[0].begin, 4u);
  EXPECT_EQ(got[1].name, "w");
  EXPECT_EQ(got[1].dtype, "F16");
  EXPECT_EQ(got[1].shape, (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(got[1].end - got[1].begin, 12u);
  EXPECT_EQ(got[1].file, path);
}

// Source offsets are not copied but laid out anew from 0 in the order given: a has 1012 - 1000 =
// 12 bytes and gets [0,12], b has 4 and gets [12,16]. The metadata member comes last and is there
// even without tensors.
TEST(BuildHeader, ExactText) {
  StTensorEntry a{"a", "F16", {2, 3}, 1000, 1012, "x"};
  StTensorEntry b{"b", "F32", {}, 0, 4, "y"};
  EXPECT_EQ(ckpt::build_header({}), R"({"__metadata__":{"format":"pt"}})");
  EXPECT_EQ(
      ckpt::build_header({a}),
      R"({"a":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]},"__metadata__":{"format":"pt"}})");
  EXPECT_EQ(
      ckpt::build_header({a, b}),
      R"({"a":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]},"b":{"dtype":"F32","shape":[],"data_offsets":[12,16]},"__metadata__":{"format":"pt"}})");
}

TEST(BuildHeader, ReadsBack) {
  testkit::TempDir tmp;
  // The source offsets run against the list order, so the test would notice a header laid out by
  // source position.
  const std::vector<StTensorEntry> in{{"x.weight", "BF16", {3}, 6, 12, "src"},
                                      {"y", "F32", {1, 1}, 0, 4, "src"}};
  const std::string path = (tmp.path() / "g.safetensors").string();
  // The payload is 6 + 4 = 10 bytes, just enough for the last end offset.
  write_raw_st(path, ckpt::build_header(in), std::string(10, '\0'));
  const std::vector<StTensorEntry> got = read_st_header(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "x.weight");
  EXPECT_EQ(got[0].dtype, "BF16");
  EXPECT_EQ(got[0].shape, std::vector<uint64_t>{3});
  // Offsets count from the start of the payload, not of the file, so the first tensor begins at 0
  // despite the header before it.
  EXPECT_EQ(got[0].begin, 0u);
  EXPECT_EQ(got[0].end, 6u);
  EXPECT_EQ(got[1].name, "y");
  EXPECT_EQ(got[1].begin, 6u);
  EXPECT_EQ(got[1].end, 10u);
  // The framework's own strict loader accepts the shard as well.
  EXPECT_EQ(mx::load_safetensors(path).first.size(), 2u);
}

}  // namespace
}  // namespace quon
