// Tests of the int8 and NF4 block codecs, QZ01 shard files (golden bytes, truncation, damaged
// counts) and group conversion of a split checkpoint.
#include "win-tarvo-server/stream/compressed_shards.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon {
namespace {

// Works upward from single blocks to whole checkpoints: values are quantized and decoded in
// memory, then written as shards and compared byte for byte with stored golden files, then read
// from cut or damaged streams, and last converted from safetensors groups on disk. Failure cases
// go through error_of, which turns a thrown std::exception into its message and gives an empty
// string when nothing is thrown, so an expected error text also fails to match when the call
// succeeds. Tests that write files do so in a temporary directory of their own.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(BlockCodecs, Int8) {
  // An all-zero block has an absmax of 0, which cannot serve as a divisor; the codec still has to
  // give codes of 0 and decode to exact zeros.
  std::vector<float> zeros(10, 0.0f);
  QuantBlock z = quantize_int8(zeros.data(), zeros.size(), {10});
  EXPECT_EQ(z.absmax, std::vector<float>{0.0f});
  EXPECT_EQ(z.codes, std::vector<uint8_t>(10, 0));
  EXPECT_EQ(dequantize(z), zeros);

  // Largest magnitude gives +-127; 0.5 steps round away from zero.
  const float v[] = {-2.54f, 1.27f, 0.01f, 0.03f, -0.03f, 2.54f};
  // The absmax is 2.54, so one step is 2.54 / 127 = 0.02 and 0.01 is half a step. Rounding halves
  // to even would turn that 0.5 into 0 and fail below.
  QuantBlock b = quantize_int8(v, 6, {6});
  // Codes are kept as unsigned bytes, so the sign returns only through the cast: -127 is stored as
  // 129.
  EXPECT_EQ(static_cast<int8_t>(b.codes[0]), -127);
  EXPECT_EQ(static_cast<int8_t>(b.codes[5]), 127);
  EXPECT_EQ(static_cast<int8_t>(b.codes[2]), 1);   // 0.5 -> 1
  EXPECT_EQ(static_cast<int8_t>(b.codes[3]), 2);   // 1.5 -> 2
  EXPECT_EQ(static_cast<int8_t>(b.codes[4]), -2);  // -1.5 -> -2

  // 2049 values are one full block of 2048 and a second block with a single value. That value gets
  // its own scale of 3, independent of the ones before it.
  std::vector<float> big(2049, 1.0f);
  big[2048] = 3.0f;
  QuantBlock two = quantize_int8(big.data(), big.size(), {2049});
  ASSERT_EQ(two.absmax.size(), 2u);
  EXPECT_EQ(two.absmax[1], 3.0f);
  const auto back = dequantize(two);
  ASSERT_EQ(back.size(), 2049u);
  EXPECT_NEAR(back[2048], 3.0f, 1e-6);
}

TEST(BlockCodecs, Nf4) {
  // Inputs beyond the code book go to its end entries, and NaN has the fixed index 0, so no input
  // gives an index outside 0 to 15.
  EXPECT_EQ(nearest_nf4(2.0f), 15);
  EXPECT_EQ(nearest_nf4(-3.0f), 0);
  EXPECT_EQ(nearest_nf4(NAN), 0);
  EXPECT_EQ(nearest_nf4(0.0f), 7);
  // Exactly halfway between entries 7 (0.0) and 8 goes to the lower index.
  const float mid = kNf4Table[8] / 2;
  // Confirms that the tie is exact in float arithmetic; otherwise the next check would not test
  // the tie rule at all.
  EXPECT_EQ(std::fabs(mid - kNf4Table[7]), std::fabs(mid - kNf4Table[8]));
  EXPECT_EQ(nearest_nf4(mid), 7);
  // Compared by bits because shards store only indexes: a change in the last bit of an entry would
  // alter what existing files decode to.
  EXPECT_EQ(std::bit_cast<uint32_t>(kNf4Table[3]), 0xBECA3800u);

  std::vector<float> v(65);
  // 65 values make two blocks (64 + 1) and 33 code bytes, two indexes to a byte. The last value,
  // 34, is its block's absmax and sits in the low half of byte 32; the unused high half stays 0.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) - 30.0f;
  QuantBlock b = quantize_nf4(v.data(), v.size(), {65});
  EXPECT_EQ(b.absmax.size(), 2u);
  EXPECT_EQ(b.codes.size(), 33u);
  EXPECT_EQ(b.codes[32] >> 4, 0);
  EXPECT_EQ(dequantize(b).size(), 65u);
  // Without a shape the count comes from the codes alone, 33 * 2 = 66, so the padding index is
  // decoded too.
  b.shape.clear();
  EXPECT_EQ(dequantize(b).size(), 66u);
  // A shape that asks for more values than the codes hold decodes only what is there.
  b.shape = {1000};
  EXPECT_EQ(dequantize(b).size(), 66u);

  std::vector<float> zeros(4, 0.0f);
  QuantBlock z = quantize_nf4(zeros.data(), 4, {4});
  // Index 7 is exactly 0.0, so each byte packs two sevens and the zeros come back without error.
  EXPECT_EQ(z.codes, (std::vector<uint8_t>{0x77, 0x77}));
  EXPECT_EQ(dequantize(z), zeros);
}

TEST(BlockCodecs, Dispatch) {
  float x = 1;
  EXPECT_THROW(quantize(&x, 1, CompressFormat::None, {}), std::invalid_argument);
  EXPECT_EQ(error_of([&] { quantize(&x, 1, static_cast<CompressFormat>(7), {}); }),
            "quantize: unknown CompressFormat");
  // A default block has format None, which is refused rather than decoded to an empty vector.
  QuantBlock b;
  EXPECT_EQ(error_of([&] { dequantize(b); }), "dequantize: CompressFormat::None has no data");
  b.format = static_cast<CompressFormat>(9);
  EXPECT_EQ(error_of([&] { dequantize(b); }), "dequantize: unknown CompressFormat");
}

std::vector<float> golden_input() {
  const std::string raw = testkit::read_file(
      testkit::source_dir() / "win-tarvo-server/stream/testdata/qz/golden_input.f32");
  // The file is bare 32-bit floats with no header, so the value count is the byte count over 4.
  std::vector<float> v(raw.size() / 4);
  std::memcpy(v.data(), raw.data(), raw.size());
  return v;
}

TEST(QzShards, GoldenBytesAndRoundTrip) {
  const auto dir = testkit::source_dir() / "win-tarvo-server/stream/testdata/qz";
  const std::vector<float> in = golden_input();
  // The first 2100 values form the int8 tensor, blocks of 2048 and 52; the next 131 form the NF4
  // tensor, blocks of 64, 64 and 3. Both end in a short block, and the odd 131 leaves half a byte
  // unused.
  ASSERT_EQ(in.size(), 2100u + 131u);
  const std::vector<float> zeros(4, 0.0f);
  testkit::TempDir tmp;
  struct Case {
    CompressFormat format;
    const char* golden;
    std::string name;
    std::vector<uint64_t> shape;
    const float* values;
    uint64_t n;
    // For int8 this is half a step, 0.5 / 127; for NF4 it has to cover half the widest gap between
    // neighbouring code book entries.
    float tolerance;  // relative to the block scale
  } cases[] = {
      {CompressFormat::Int8, "golden.int8.qz", "a.weight", {3, 700}, in.data(), 2100, 0.5f / 127},
      {CompressFormat::Nf4, "golden.nf4.qz", "b.weight", {131}, in.data() + 2100, 131, 0.17f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    QuantShard shard;
    shard.emplace_back(c.name, quantize(c.values, c.n, c.format, c.shape));
    // A second record shows that the reader stops exactly at the end of the first one.
    shard.emplace_back("z", quantize(zeros.data(), 4, c.format, {4}));
    const auto path = tmp.path() / c.golden;
    write_compressed_shard(path.string(), shard, c.format);
    EXPECT_EQ(testkit::read_file(path), testkit::read_file(dir / c.golden));

    // Reads the stored file, not the one just written, so a matching mistake in writer and reader
    // cannot cancel out.
    const QuantShard back = read_compressed_shard((dir / c.golden).string());
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].first, c.name);
    EXPECT_EQ(back[0].second.shape, c.shape);
    const std::vector<float> out = dequantize(back[0].second);
    ASSERT_EQ(out.size(), c.n);
    // The tensor's largest magnitude is at least that of each block, so it bounds the error of
    // every block; the factor 1.001 leaves room for float rounding.
    float scale = 0;
    for (uint64_t i = 0; i < c.n; ++i) scale = std::max(scale, std::fabs(c.values[i]));
    for (uint64_t i = 0; i < c.n; ++i) {
      ASSERT_NEAR(out[i], c.values[i], c.tolerance * scale * 1.001f) << i;
    }
  }
}

TEST(QzShards, EmptyGroupAndTruncations) {
  testkit::TempDir tmp;
  const std::string empty = (tmp.path() / "e.int8.qz").string();
  write_compressed_shard(empty, {}, CompressFormat::Int8);
  // The header alone: 4 signature bytes, 1 format byte and a 4-byte record count.
  EXPECT_EQ(std::filesystem::file_size(empty), 9u);
  EXPECT_TRUE(read_compressed_shard(empty).empty());

  const std::string full = testkit::read_file(testkit::source_dir() /
                                              "win-tarvo-server/stream/testdata/qz/golden.nf4.qz");
  // Cut points inside each field of the first record: format byte, count, name length, name,
  // dimension count, dimension, block size, scale count, scales, code length, codes.
  struct Cut {
    // Number of bytes kept. The first record starts at 9: name length at 9, the 8-byte name at 11,
    // dimension count at 19, dimension at 20, block size at 24, scale count at 26, three scales at
    // 30, code length at 42 and codes at 46. A cut at 43 thus leaves one byte of the code length.
    size_t at;
    std::string error;
  } cuts[] = {
      {3, "read_compressed_shard: bad magic in x"},
      {4, "read_compressed_shard: truncated field"},
      {7, "read_compressed_shard: truncated field"},
      {10, "read_compressed_shard: truncated field"},
      {13, "read_compressed_shard: truncated name"},
      {19, "read_compressed_shard: truncated field"},
      {22, "read_compressed_shard: truncated field"},
      {25, "read_compressed_shard: truncated field"},
      {28, "read_compressed_shard: truncated field"},
      {33, "read_compressed_shard: truncated absmax"},
      {43, "read_compressed_shard: truncated field"},
      {60, "read_compressed_shard: truncated codes"},
      {full.size() - 1, "read_compressed_shard: truncated codes"},
  };
  for (const auto& c : cuts) {
    std::istringstream in(full.substr(0, c.at));
    EXPECT_EQ(error_of([&] { read_compressed_shard_from(in, "x"); }), c.error) << c.at;
  }
  EXPECT_EQ(error_of([] { read_compressed_shard("/no/such.qz"); }),
            "read_compressed_shard: cannot open /no/such.qz");
}

TEST(QzShards, DamagedCountsAreRefused) {
  auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [](uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // A count of records, scales or codes far beyond the file must not be reserved up front.
  std::istringstream many("QZ01\x01" + u32(0xFFFFFFFF));
  EXPECT_EQ(error_of([&] { read_compressed_shard_from(many, "x"); }),
            "read_compressed_shard: truncated field");
  // One record named "t" with a single dimension of 4 and int8 blocks of 2048; each case below
  // appends its own scales and codes.
  const std::string head = "QZ01\x01" + u32(1) + u16(1) + "t" + "\x01" + u32(4) + u16(2048);
  std::istringstream scales(head + u32(0xFFFFFFF0));
  EXPECT_EQ(error_of([&] { read_compressed_shard_from(scales, "x"); }),
            "read_compressed_shard: truncated absmax");
  // An int8 record whose codes disagree with its shape never reaches a tensor of that shape.
  std::istringstream bad(head + u32(1) + u32(0x3f800000) + u32(3) + "abc");
  EXPECT_EQ(error_of([&] { read_compressed_shard_from(bad, "x"); }),
            "read_compressed_shard: inconsistent record 't'");
}

TEST(QzShards, WriterRefusesWhatTheFormatCannotHold) {
  testkit::TempDir tmp;
  QuantBlock b;
  // Dimensions are stored in 4 bytes, where 2^32 would wrap to 0.
  b.shape = {1ULL << 32};
  EXPECT_EQ(
      error_of([&] {
        write_compressed_shard((tmp.path() / "x.qz").string(), {{"t", b}}, CompressFormat::Int8);
      }),
      "write_compressed_shard: tensor 't' has a dimension of 2^32 or more");
  // The refusal must come before the file is created, so that no partial shard is left behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x.qz"));
  EXPECT_EQ(error_of([&] {
              write_compressed_shard((tmp.path() / "no/dir.qz").string(), {}, CompressFormat::Int8);
            }),
            "write_compressed_shard: cannot open " + (tmp.path() / "no/dir.qz").string());
}

TEST(QzConversion, SplitCheckpoint) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  mx::array w = mx::astype(mx::arange(0.0, 6.0, 1.0), mx::bfloat16);
  mx::save_safetensors(dir + "/embed.safetensors", {{"model.embed_tokens.weight", w}});
  mx::save_safetensors(dir + "/layer.0.safetensors",
                       {{"model.layers.0.w", mx::reshape(mx::arange(0.0, 8.0, 1.0), {2, 4})}});
  mx::save_safetensors(dir + "/norm.safetensors", {{"model.norm.weight", mx::ones({4})}});
  LayerLayout layout;
  // Tied embeddings mean there is no separate head group, so the three files above are the
  // complete checkpoint.
  layout.tied = true;
  ModelConfig config;
  config.num_hidden_layers = 1;
  const CompressReport r = compress_split(dir, layout, config, CompressFormat::Int8);
  EXPECT_EQ(r.groups, (std::vector<std::string>{"embed", "layer.0", "norm"}));
  EXPECT_GT(r.source_bytes, 0u);
  const QuantShard layer = read_compressed_shard(dir + "/layer.0.int8.qz");
  ASSERT_EQ(layer.size(), 1u);
  EXPECT_EQ(layer[0].second.shape, (std::vector<uint64_t>{2, 4}));
  // The largest value, 7, takes code 127 and decodes as 127 * 7 / 127, so the allowance covers
  // float rounding only.
  EXPECT_NEAR(dequantize(layer[0].second)[7], 7.0f, 1e-5);

  mx::save_safetensors(dir + "/i.safetensors", {{"t", mx::astype(mx::ones({2}), mx::int32)}});
  EXPECT_EQ(
      error_of([&] { compress_group(dir, "i", SafetensorsPersister(dir), CompressFormat::Nf4); }),
      "compress: tensor 't' is not a float dtype (int32). .qz block-quantization applies "
      "to float checkpoints; an already-quantized model's packed weights cannot be "
      "recompressed.");
  EXPECT_EQ(quon::dtype_name(mx::float64), "unknown");
  EXPECT_EQ(quon::dtype_name(mx::bfloat16), "bfloat16");
  // quantize refuses None with std::invalid_argument, which is not a std::runtime_error, so the
  // group conversion has to refuse it in its own way.
  EXPECT_THROW(compress_group(dir, "embed", SafetensorsPersister(dir), CompressFormat::None),
               std::runtime_error);
}

TEST(QzConversion, FormatNames) {
  CompressFormat f = CompressFormat::Nf4;
  EXPECT_TRUE(parse_compress_name("NoNe", f));
  EXPECT_EQ(f, CompressFormat::None);
  EXPECT_TRUE(parse_compress_name("INT8", f));
  EXPECT_EQ(f, CompressFormat::Int8);
  EXPECT_TRUE(parse_compress_name("nF4", f));
  EXPECT_EQ(f, CompressFormat::Nf4);
  for (const char* bad : {"", "int4", "nf4 "}) {
    EXPECT_FALSE(parse_compress_name(bad, f));
    // Still the value of the last successful parse: a refused name leaves the output untouched.
    // The trailing space in "nf4 " is not trimmed.
    EXPECT_EQ(f, CompressFormat::Nf4);
  }
}

}  // namespace
}  // namespace quon
