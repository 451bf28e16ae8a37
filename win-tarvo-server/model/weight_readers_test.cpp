// Tests of the stand-alone safetensors and GGUF readers: header field readers, the scan of the
// header text, and every check of what the file claims.
#include "win-tarvo-server/model/weight_readers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "testkit/temp_home.h"

namespace quon {
namespace {

// Builds safetensors and GGUF images as byte strings and feeds them to the stream loaders, so a
// case can claim any length, offset or shape without a file on disk. Small encoders make the
// integer and string fields, safetensors_file and gguf_file assemble them, and read_st and
// read_gguf load the result. Refusals are checked by their full message, which error_of turns into
// a string. Integers are copied in host byte order, which matches the formats on a little-endian
// machine.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
// A GGUF string is a 64-bit length followed by the bytes, with no terminator: gstr("t") takes 9
// bytes.
std::string gstr(const std::string& s) { return u64(s.size()) + s; }

// Data offsets in the header count from the first byte after the header, so offset 0 is data[0]
// whatever the header's length.
std::string safetensors_file(const std::string& header, const std::string& data) {
  return u64(header.size()) + header + data;
}

HostTensorMap read_st(const std::string& bytes) {
  std::istringstream in(bytes);
  return load_safetensors_from(in);
}

// Returns an empty string when nothing is thrown, so a case that expects a message also fails if
// the load succeeds.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(SafetensorsFields, Readers) {
  using namespace safetensors;
  EXPECT_EQ(json_str_val(R"({"dtype": "F16"})", "dtype"), "F16");
  EXPECT_EQ(json_str_val(R"({"x": 1})", "dtype"), "");
  EXPECT_EQ(json_str_val("", "dtype"), "");
  EXPECT_EQ(json_offsets(R"({"data_offsets":[16, 48]})", "data_offsets"),
            (std::pair<uint64_t, uint64_t>{16, 48}));
  // A pair with only one number reads as {0, 0}, the same as a missing key; only text that is no
  // number throws.
  EXPECT_EQ(json_offsets(R"({"data_offsets":[16]})", "data_offsets"),
            (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(json_offsets(R"({"a":1})", "data_offsets"), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_THROW(json_offsets(R"({"data_offsets":[x,1]})", "data_offsets"), std::invalid_argument);
  EXPECT_EQ(json_shape(R"({"shape":[2, 3,4]})", "shape"), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_TRUE(json_shape(R"({"shape":[]})", "shape").empty());
  // Characters other than digits merely separate the numbers, so "-3" reads as 3 and ".4" as 4.
  EXPECT_EQ(json_shape("{\"shape\":[2,\t-3\n.4]}", "shape"), (std::vector<uint64_t>{2, 3, 4}));
  // Twenty nines are above the 64-bit maximum of about 1.8e19.
  EXPECT_THROW(json_shape(R"({"shape":[99999999999999999999]})", "shape"), std::out_of_range);
  EXPECT_EQ(safetensors_dtype("F32"), DType::F32);
  // A dtype name without a counterpart falls back to F32 instead of throwing; tensor "c" in the
  // next test depends on this.
  EXPECT_EQ(safetensors_dtype("I8"), DType::F32);
  EXPECT_EQ(safetensors_dtype("BF16"), DType::BF16);
}

TEST(SafetensorsReader, MetadataDuplicatesAndOddOrder) {
  const std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
      R"("b":{"dtype":"F16","shape":[2],"data_offsets":[4,8]},)"
      R"("c":{"dtype":"I8","shape":[2],"data_offsets":[8,10]},)"
      R"("d":{"shape":[1],"dtype":"F32","data_offsets":[0,4]},)"
      R"("e":{"shape":[1],"dtype":"F32","data_offsets":[0,4]}})";
  // Ten bytes cover the spans: 0 to 4 for "a", 4 to 8 for "b" and 8 to 10 for "c". The
  // __metadata__ object has no dtype and yields no tensor.
  std::string data(10, '\0');
  const float one = 1.0f;
  std::memcpy(data.data(), &one, 4);
  data[8] = 5;
  data[9] = 6;
  const HostTensorMap m = read_st(safetensors_file(header, data));
  ASSERT_EQ(m.size(), 4u);  // a, b, c, and "shape" once (the second such entry is a duplicate)
  EXPECT_EQ(*static_cast<const float*>(m.at("a").data_ptr()), 1.0f);
  EXPECT_EQ(m.at("b").dtype, DType::F16);
  // I8 maps to F32: its two bytes land in a 8-byte buffer, the rest stays zero.
  EXPECT_EQ(m.at("c").nbytes(), 8u);
  EXPECT_EQ(static_cast<const unsigned char*>(m.at("c").data_ptr())[1], 6);
  EXPECT_EQ(static_cast<const unsigned char*>(m.at("c").data_ptr())[2], 0);
  EXPECT_EQ(m.count("shape"), 1u);
}

TEST(SafetensorsReader, HeaderSizeLimit) {
  // Exactly 64 MiB of header is read; one byte more is refused before anything is allocated.
  std::string header(67108864, ' ');
  header[0] = '{';
  header[1] = '}';
  EXPECT_TRUE(read_st(safetensors_file(header, "")).empty());
  // Only two bytes follow the length, yet the size message is the one expected: the limit has to
  // be tested before the length is compared with the file.
  EXPECT_EQ(error_of([] { read_st(u64(67108865) + "{}"); }),
            "load_safetensors: implausibly large header");
}

TEST(SafetensorsReader, ChecksWhatTheFileClaims) {
  // Each row breaks one claim. In the overflow row 4294967296 squared is 2^64, which wraps to 0 in
  // 64 bits and would otherwise pass for an empty tensor. In the last row a billion F32 elements
  // would need 4 GB, while the file holds 4 data bytes.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"short length", "abc", "load_safetensors: truncated header length"},
      {"header past the end", u64(100) + "{}",
       "load_safetensors: header runs past the end of the file"},
      {"span past the end",
       safetensors_file(R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})", "xxxx"),
       "load_safetensors: data offsets of 'a' lie outside the file"},
      {"reversed span",
       safetensors_file(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", "xxxx"),
       "load_safetensors: data offsets of 'a' lie outside the file"},
      {"shape overflow",
       safetensors_file(
           R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", "xxxx"),
       "load_safetensors: shape of 'a' overflows"},
      {"shape larger than the file",
       safetensors_file(R"({"a":{"dtype":"F32","shape":[1000000000],"data_offsets":[0,4]}})",
                        "xxxx"),
       "load_safetensors: shape of 'a' exceeds the file"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_st(c.bytes); }), c.error) << c.what;
  EXPECT_EQ(error_of([] { load_safetensors("/no/such/file"); }),
            "load_safetensors: cannot open /no/such/file");
}

// A GGUF v3 file: header, the given metadata entries, tensor infos, then data at `align`.
std::string gguf_file(
    const std::vector<std::string>& kvs,
    const std::vector<std::tuple<std::string, std::vector<uint64_t>, uint32_t, uint64_t>>& infos,
    const std::string& data, uint64_t align = 32, uint32_t version = 3) {
  // The tensor count comes before the metadata count, although the metadata entries come before
  // the tensor infos in the body.
  std::string s = u32(0x46554747) + u32(version) + u64(infos.size()) + u64(kvs.size());
  for (const auto& kv : kvs) s += kv;
  for (const auto& [name, dims, type, offset] : infos) {
    s += gstr(name) + u32(static_cast<uint32_t>(dims.size()));
    for (uint64_t d : dims) s += u64(d);
    s += u32(type) + u64(offset);
  }
  // Rounds the size up to the next multiple of align and leaves an exact multiple alone: 1000
  // bytes at 32 become 1024. Tensor offsets count from this point.
  s.resize((s.size() + align - 1) / align * align, '\0');
  return s + data;
}

HostTensorMap read_gguf(const std::string& bytes) {
  std::istringstream in(bytes);
  return load_gguf_from(in);
}

TEST(GgufReader, TypesShapesAndBlockSizes) {
  // The expected bytes follow the block layout: 64 x 2 elements of type 2 make 4 blocks of 32
  // elements at 18 bytes each, and 512 elements of type 12 make 2 blocks of 256 at 144 bytes each.
  struct Case {
    uint32_t type;
    std::vector<uint64_t> dims;
    DType dtype;
    uint64_t bytes;
  } cases[] = {
      {0, {4096, 2}, DType::F32, 4096 * 2 * 4}, {1, {3}, DType::F16, 6},
      {2, {64, 2}, DType::Q4_0, 4 * 18},        {8, {32}, DType::Q8_0, 34},
      {12, {512}, DType::Q4_K, 2 * 144},        {30, {5}, DType::BF16, 10},
  };
  for (const auto& c : cases) {
    std::string data(c.bytes, '\x7f');
    const HostTensorMap m = read_gguf(gguf_file({}, {{"t", c.dims, c.type, 0}}, data));
    const Tensor& t = m.at("t");
    EXPECT_EQ(t.shape, c.dims);  // GGUF order, not reversed
    EXPECT_EQ(t.dtype, c.dtype);
    EXPECT_EQ(t.nbytes(), c.bytes);
    // Checking the last byte shows that the copy reached the end of the buffer.
    EXPECT_EQ(static_cast<const char*>(t.data_ptr())[c.bytes - 1], '\x7f');
  }
}

TEST(GgufReader, DataSectionAlignment) {
  // Infos ending at byte 1000 put the data at 1024; general.alignment moves it.
  const std::string pad_key =
      gstr("pad") + u32(8) + gstr(std::string(1000 - 24 - 8 - 4 - 8 - 3, 'p'));
  std::string f = gguf_file({pad_key}, {}, "");
  EXPECT_EQ(f.size(), 1024u);
  const std::string align_kv = gstr("general.alignment") + u32(4) + u32(64);
  // The infos end at byte 90, so the data starts at 128 with an alignment of 64 but would start at
  // 96 with the default of 32. A reader that ignored the key would pick up zero padding and miss
  // the '\x04' checked below.
  const std::string info_only = gguf_file({align_kv}, {{"t", {1}, 0, 0}}, "", 64);
  EXPECT_EQ(info_only.size() % 64, 0u);
  const HostTensorMap m = read_gguf(info_only + std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(static_cast<const char*>(m.at("t").data_ptr())[3], '\x04');
}

TEST(GgufReader, ChecksWhatTheFileClaims) {
  // Magic and version only, so that a row can append counts of its own or break off early.
  const std::string ok_header = u32(0x46554747) + u32(3);
  // Rows built by hand break the header or the first string; those from gguf_file are well formed
  // up to the one field under test. The dims row multiplies to 2^80, beyond 64 bits. The "data
  // outside" row needs 32 bytes for eight F32 values and has 4. The "partial block" row has 33
  // elements where blocks hold 32.
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"magic", "GGUX" + u32(3) + u64(0) + u64(0), "load_gguf: bad magic"},
      {"version 2", u32(0x46554747) + u32(2) + u64(0) + u64(0), "load_gguf: unsupported version 2"},
      {"short header", ok_header + "\x01", "load_gguf: truncated header"},
      {"counts beyond the file", ok_header + u64(1ULL << 60) + u64(0),
       "load_gguf: counts exceed the file"},
      {"string length", ok_header + u64(0) + u64(1) + u64(1ULL << 50) + std::string(64, 'k'),
       "load_gguf: string length exceeds the file"},
      {"unknown tag", gguf_file({gstr("k") + u32(13) + u64(0)}, {}, ""),
       "load_gguf: unknown metadata value type 13"},
      {"array length", gguf_file({gstr("k") + u32(9) + u32(4) + u64(1ULL << 40)}, {}, ""),
       "load_gguf: array length exceeds the file"},
      {"bad alignment", gguf_file({gstr("general.alignment") + u32(4) + u32(24)}, {}, ""),
       "load_gguf: general.alignment is not a power of two"},
      {"dims overflow", gguf_file({}, {{"t", {1ULL << 40, 1ULL << 40}, 0, 0}}, ""),
       "load_gguf: dimensions of 't' overflow"},
      {"data outside", gguf_file({}, {{"t", {8}, 0, 0}}, "abcd"),
       "load_gguf: data of 't' lies outside the file"},
      {"offset outside", gguf_file({}, {{"t", {1}, 0, 1ULL << 62}}, "abcd"),
       "load_gguf: data of 't' lies outside the file"},
      {"partial block", gguf_file({}, {{"t", {33}, 2, 0}}, std::string(64, '\0')),
       "load_gguf: row length of 't' is not a multiple of its block of 32"},
      {"unsupported type", gguf_file({}, {{"t", {32}, 6, 0}}, std::string(64, '\0')),
       "load_gguf: unsupported tensor type 6 of 't'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_gguf(c.bytes); }), c.error) << c.what;

  // Arrays of arrays nested past the limit are refused instead of recursing on.
  std::string nested = gstr("k") + u32(9);
  // Each round adds an array whose single element is another array. With the innermost one below
  // that makes ten nested arrays.
  for (int i = 0; i < 9; ++i) nested += u32(9) + u64(1);
  // The innermost array is an empty one of UINT32, so the value is otherwise well formed and depth
  // is the reason left to refuse it.
  nested += u32(4) + u64(0);
  EXPECT_EQ(error_of([&] { read_gguf(gguf_file({nested}, {}, "")); }),
            "load_gguf: metadata arrays nested too deeply");
  EXPECT_EQ(error_of([] { load_gguf("/no/such.gguf"); }), "load_gguf: cannot open /no/such.gguf");
}

TEST(GgufReader, DuplicateNamesKeepTheFirst) {
  std::string data = u32(1) + u32(2);
  // Both infos are named "t" but point at different values, offset 0 holding 1 and offset 4
  // holding 2, so the value read back tells which one was kept.
  const HostTensorMap m = read_gguf(gguf_file({}, {{"t", {1}, 0, 0}, {"t", {1}, 0, 4}}, data));
  ASSERT_EQ(m.size(), 1u);
  // The tensor is F32, but its bits are read as an integer to compare them with the stored bytes.
  EXPECT_EQ(*static_cast<const uint32_t*>(m.at("t").data_ptr()), 1u);
}

}  // namespace
}  // namespace quon
