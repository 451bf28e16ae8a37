// safetensors: round trips, a numpy-written file, strict rejection of malformed headers, lazy
// mapping of a large file, and saving over a file that is still mapped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tensor/detail/safetensors_header.h"
#include "tensor/test_util.h"

namespace tensor {
namespace {

using testing::bytes_of;
using testing::values;

// The rejection and large-file tests build file images with blob(): an eight-byte little-endian
// length, the header, then the data, where a non-negative len replaces the true length so that a
// header can lie about it. The remaining tests save real arrays or read a stored numpy file, then
// compare values or bytes after loading. Memory behaviour is measured against a baseline taken
// inside each test, so the order in which arrays are evaluated and released there matters.
std::string blob(const std::string& header, const std::string& data, int64_t len = -1) {
  uint64_t n = len < 0 ? header.size() : static_cast<uint64_t>(len);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(n >> (8 * i));
  return out + header + data;
}

// The second field of statm is the resident set in pages, hence the multiplication. It counts
// mapped file pages once they are touched, which is how an unwanted read of tensor data would
// show.
size_t resident_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Safetensors, RoundTripOfEveryDtypeIsByteIdenticalAcrossRuns) {
  testkit::TempDir dir;
  std::unordered_map<std::string, array> arrays;
  for (uint32_t c = 0; c < kNumDtypes; ++c) {
    Dtype dt = dtype_from_code(c);
    // The eight values run from -3 to 2.25 in steps of 0.75, so the conversions meet negative
    // numbers and fractions.
    array a = astype(reshape(arange(-3.0, 3.0, 0.75), {2, 4}), dt);
    // Every other dtype is stored transposed, so saving also has to put strided data into
    // row-major order.
    arrays.emplace("t_" + dtype_name(dt), c % 2 ? transpose(a) : a);
  }
  // These two are the edge shapes: no bytes at all, and no dimensions.
  arrays.emplace("empty", zeros({0, 3}, int8));
  arrays.emplace("scalar", array(2.5f));
  std::unordered_map<std::string, std::string> meta{{"format", "mlx"}, {"b", "quote \" é"}};
  auto p1 = (dir.path() / "a.safetensors").string();
  auto p2 = (dir.path() / "b.safetensors").string();
  save_safetensors(p1, arrays, meta);
  save_safetensors(p2, arrays, meta);
  std::string f1 = testkit::read_file(p1);
  // Equal files show that neither the hash order of the maps nor the temporary name reaches the
  // output.
  EXPECT_EQ(f1, testkit::read_file(p2));

  uint64_t hlen = 0;
  for (int i = 7; i >= 0; --i) hlen = (hlen << 8) | static_cast<uint8_t>(f1[i]);
  EXPECT_EQ((8 + hlen) % 8, 0u);
  std::string header = f1.substr(8, hlen);
  // Position 1 is directly behind the opening brace, so the metadata precedes the tensors whatever
  // their names.
  EXPECT_EQ(header.find("\"__metadata__\""), 1u);
  EXPECT_LT(header.find("\"empty\""), header.find("\"scalar\""));
  EXPECT_LT(header.find("\"scalar\""), header.find("\"t_bfloat16\""));

  auto [loaded, md] = load_safetensors(p1);
  EXPECT_EQ(md.size(), 2u);
  EXPECT_EQ(md.at("b"), "quote \" é");
  ASSERT_EQ(loaded.size(), arrays.size());
  for (auto& [name, a] : arrays) {
    SCOPED_TRACE(name);
    array& b = loaded.at(name);
    // This has to come before bytes_of, which evaluates the array.
    EXPECT_FALSE(b.is_available()) << "loading must not read tensor data";
    EXPECT_EQ(b.dtype(), a.dtype());
    EXPECT_EQ(b.shape(), a.shape());
    EXPECT_EQ(bytes_of(b), bytes_of(a));
  }
}

TEST(Safetensors, ReadsAnUnpaddedMisalignedFileWrittenByNumpy) {
  auto dir = testkit::source_dir() / "tensor" / "testdata";
  auto want = testing::fixture("numpy_unpadded.json");
  auto [arrays, md] = load_safetensors((dir / "numpy_unpadded.safetensors").string());
  EXPECT_EQ(md.at("note"), "unpadded \xc3\xa9");
  ASSERT_EQ(arrays.size(), want.size());
  for (auto& [name, w] : want.items()) {
    SCOPED_TRACE(name);
    array& a = arrays.at(name);
    EXPECT_EQ(a.shape(), w["shape"].get<Shape>());
    EXPECT_EQ(values(a), w["values"].get<std::vector<double>>());
    // values() has evaluated the array by now, so this checks that a misaligned tensor was copied
    // to an aligned buffer.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.raw_data()) % a.itemsize(), 0u);
  }
}

TEST(Safetensors, MalformedFilesFailWithClearErrors) {
  // A consistent entry: two F32 values take exactly eight bytes. The truncated case pairs it with
  // four bytes of data, and the duplicate case uses it twice.
  const std::string ok_entry = R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  struct Case {
    const char* name;
    std::string file;
    const char* text;
  } cases[] = {
      {"too short", std::string("\x05\0\0", 3), "too short"},
      {"header past the end", blob("{}", "", 100), "exceeds the file size"},
      {"huge header length", blob("{}", "", INT64_MAX), "exceeds the file size"},
      {"truncated data", blob("{" + ok_entry + "}", "1234"), "outside the 4-byte data section"},
      {"not JSON", blob("{\"a\":", ""), "malformed header JSON"},
      {"trailing junk", blob("{}x", ""), "unexpected data after"},
      {"unknown dtype", blob(R"({"a":{"dtype":"F8_E4M3","shape":[1],"data_offsets":[0,1]}})", "x"),
       "unsupported dtype \"F8_E4M3\""},
      {"byte count", blob(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", "12345678"),
       "need 12"},
      {"begin after end", blob(R"({"a":{"dtype":"U8","shape":[0],"data_offsets":[4,2]}})", "1234"),
       "outside"},
      {"overlap",
       blob(R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]},)"
            R"("b":{"dtype":"U8","shape":[4],"data_offsets":[2,6]}})",
            "123456"),
       "overlap"},
      {"duplicate", blob("{" + ok_entry + "," + ok_entry + "}", "12345678"), "duplicate"},
      {"count overflow",
       blob(
           R"({"a":{"dtype":"F64","shape":[2147483647,2147483647,2147483647],"data_offsets":[0,8]}})",
           "12345678"),
       "overflows"},
      {"negative dim", blob(R"({"a":{"dtype":"U8","shape":[-1],"data_offsets":[0,1]}})", "1"),
       "non-negative integer"},
      {"fraction", blob(R"({"a":{"dtype":"U8","shape":[1.5],"data_offsets":[0,1]}})", "1"),
       "integers"},
      {"offset overflow",
       blob(R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,99999999999999999999]}})", "1"),
       "64 bits"},
      {"missing field", blob(R"({"a":{"dtype":"U8","shape":[1]}})", "1"), "needs dtype"},
      {"metadata not string", blob(R"({"__metadata__":{"k":1}})", ""), "must be strings"},
  };
  testkit::TempDir dir;
  for (auto& c : cases) {
    auto path = (dir.path() / "bad.safetensors").string();
    testkit::write_file(path, c.file);
    try {
      load_safetensors(path);
      // Reached only if the load did not throw, which would otherwise go unnoticed.
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::runtime_error& e) {
      std::string what = e.what();
      EXPECT_NE(what.find(c.text), std::string::npos) << c.name << ": " << what;
      // rfind with position 0 can match only at the start, so this requires the message to begin
      // with the function and the path.
      EXPECT_EQ(what.rfind("[load_safetensors] " + path, 0), 0u) << what;
    }
  }
  // The missing file fails when opened; the directory below opens but is not a regular file.
  EXPECT_THROW(load_safetensors((dir.path() / "missing").string()), std::runtime_error);
  EXPECT_THROW(load_safetensors(dir.path().string()), std::runtime_error);
}

TEST(Safetensors, LargeFileLoadsWithoutReadingIt) {
  testkit::TempDir dir;
  auto path = (dir.path() / "big.safetensors").string();
  const uint64_t n = uint64_t{1} << 30;
  // w is listed first but lies behind big, so header order and data order differ. Its 256 * 1024
  // floats take 1048576 bytes, which gives the end 1073741824 + 1048576 = 1074790400.
  std::string header =
      R"({"w":{"dtype":"F32","shape":[256,1024],"data_offsets":[1073741824,1074790400]},)"
      R"("big":{"dtype":"U8","shape":[1073741824],"data_offsets":[0,1073741824]}})";
  std::string head = blob(header, "");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The extension adds a hole that takes no disk space and reads as zeros, which is why zeros
    // are expected from w below.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(head.size() + n + (1 << 20))), 0);  // sparse
    ::close(fd);
  }
  size_t rss = resident_bytes();
  size_t active = get_active_memory();
  auto [arrays, md] = load_safetensors(path);
  EXPECT_EQ(arrays.at("big").nbytes(), n);
  EXPECT_FALSE(arrays.at("big").is_available());
  EXPECT_EQ(get_active_memory(), active);
  // The 16 MiB margin absorbs unrelated allocations yet is far below the 1 GiB that reading big
  // would add.
  EXPECT_LT(resident_bytes(), rss + (16u << 20)) << "the load touched tensor data";

  // Evaluating one tensor maps it in place: counted as active, no copy.
  array w = arrays.at("w");
  w.eval();
  // The view counts with its full 1 MiB, the size of w.
  EXPECT_EQ(get_active_memory(), active + (1u << 20));
  EXPECT_EQ(values(slice(w, {255, 1020}, {256, 1024})), std::vector<double>(4, 0.0));
  EXPECT_LT(resident_bytes(), rss + (16u << 20));
  // The map and w both hold the tensor, so both must let go before its 1 MiB leaves the count. The
  // remaining 64 bytes belong to the scalar that replaces w.
  arrays.clear();
  w = array(0);
  EXPECT_EQ(get_active_memory(), active + 64);
}

// An expert cut out of a stacked tensor costs that expert alone: its bytes are read on their
// own, the stack stays unevaluated and nothing of it counts as active.
TEST(Safetensors, LeadingSliceOfAMappedStackReadsOnlyThatEntry) {
  testkit::TempDir dir;
  auto path = (dir.path() / "s.safetensors").string();
  array stack = reshape(astype(arange(0.0, 4.0 * 3 * 256, 1.0), float32), {4, 3, 256});
  save_safetensors(path, {{"s", stack}, {"u", astype(arange(0.0, 12.0, 1.0), uint32)}});
  auto [arrays, md] = load_safetensors(path);
  const array& mapped = arrays.at("s");
  // Taken after saving and loading, so whatever those steps still hold is already included.
  const size_t active = get_active_memory();
  // These are the first, an inner and the last entry, so a wrong offset at either end would show.
  for (int e : {0, 2, 3}) {
    array one = leading_slice(mapped, e);
    EXPECT_EQ(one.shape(), (Shape{3, 256}));
    EXPECT_EQ(values(one), values(squeeze(slice(stack, {e, 0, 0}, {e + 1, 3, 256}), 0))) << e;
    // One entry is 3 * 256 floats of four bytes, 3072 in all. The previous slice is gone by then,
    // because one is destroyed at the end of each pass.
    EXPECT_EQ(get_active_memory(), active + 3 * 256 * 4) << "only the entry is held";
  }
  EXPECT_FALSE(mapped.is_available());
  EXPECT_EQ(get_active_memory(), active);
  // An evaluated or computed array is sliced the ordinary way, with the same values.
  array u = reshape(arrays.at("u"), {3, 4});
  // Row 1 of the numbers 0 to 11 in rows of four is 4 to 7.
  EXPECT_EQ(values(leading_slice(u, 1)), (std::vector<double>{4, 5, 6, 7}));
  EXPECT_EQ(leading_slice(u, 1).dtype(), uint32);
  // The axis has four entries, so 4 is the first index past the end.
  EXPECT_THROW(leading_slice(mapped, 4), std::out_of_range);
  EXPECT_THROW(leading_slice(mapped, -1), std::out_of_range);
  EXPECT_THROW(leading_slice(array(1.0f), 0), std::out_of_range);
}

TEST(Safetensors, SavingOverAMappedFileKeepsLoadedArraysIntact) {
  testkit::TempDir dir;
  auto path = (dir.path() / "m.safetensors").string();
  save_safetensors(path, {{"x", array({1.0f, 2.0f, 3.0f})}});
  auto first = load_safetensors(path).first.at("x");
  // Evaluated before the second save, so the array is already a view of the old file when its name
  // is replaced.
  first.eval();
  save_safetensors(path, {{"x", array({7.0f})}});
  // Overwriting the file in place would change these values or cut off the pages behind them.
  EXPECT_EQ(values(first), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(values(load_safetensors(path).first.at("x")), (std::vector<double>{7}));
  // After both saves the directory may hold nothing but the target.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), "m.safetensors") << "temporary file left behind";
  }
  // The parent directory does not exist, so creating the temporary file already fails.
  EXPECT_THROW(
      save_safetensors((dir.path() / "no" / "dir.safetensors").string(), {{"x", array(1)}}),
      std::runtime_error);
  EXPECT_THROW(save_safetensors(path, {{"__metadata__", array(1)}}), std::invalid_argument);
}

}  // namespace
}  // namespace tensor
