// The directory persisters of a split checkpoint: plain group shards with their completion
// marker, compressed group shards, and ".mlx.npz" group files.
#include "win-tarvo-server/stream/persisters.h"

#include <gtest/gtest.h>

#include <memory>

#include "win-tarvo-server/stream/compressed_shards.h"
#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::error_of;
using sttest::values;
using sttest::write_st;

// Presence needs both the shard and its ".done" marker, while loading needs the shard alone; the
// layers below cover the combinations.
TEST(SafetensorsPersister, MarkerDecidesPresenceNotLoading) {
  testkit::TempDir tmp;
  const auto dir = tmp.path();
  write_st(dir / "layer.3.safetensors", {"model.layers.3.w"});  // an interrupted split: no marker
  write_st(dir / "layer.4.safetensors", {"model.layers.4.w"});
  testkit::write_file(dir / "layer.4.safetensors.done", "ok");
  testkit::write_file(dir / "layer.5.safetensors.done", "ok");       // marker without its shard
  std::filesystem::create_directories(dir / "layer.6.safetensors");  // any entry type counts
  testkit::write_file(dir / "layer.6.safetensors.done", "ok");
  // Held through the base class, so the calls go through the virtual interface that a streamed
  // pass uses.
  std::unique_ptr<ModelPersister> p = std::make_unique<SafetensorsPersister>(dir.string());
  const struct {
    const char* group;
    bool exists;
  } cases[] = {{"layer.3", false},
               {"layer.4", true},
               {"layer.5", false},
               {"layer.6", true},
               {"layer.7", false}};
  for (const auto& c : cases) EXPECT_EQ(p->split_exists(c.group), c.exists) << c.group;
  // The marker is not consulted when loading.
  const WeightMap w = p->load_layer("layer.3");
  ASSERT_EQ(w.size(), 1u);
  // The expected values show the numbering of write_st: the first tensor counts from 0, and in the
  // next test the second counts from 10 and the third from 20.
  EXPECT_EQ(values(w.at("model.layers.3.w")), (std::vector<float>{0, 1}));
  // Without a shard, loading throws; it does not return an empty map.
  EXPECT_FALSE(error_of([&] { p->load_layer("layer.7"); }).empty());
}

TEST(SafetensorsPersister, ReturnsEveryTensorOfTheFileUnrenamed) {
  testkit::TempDir tmp;
  // The file for layer.0 also holds a tensor of layer 1 and the head. All three must come back,
  // since the group name picks the file and does not filter its tensors.
  write_st(tmp.path() / "layer.0.safetensors",
           {"model.layers.0.w", "model.layers.1.w", "lm_head.weight"}, 3);
  // A trailing separator in the directory doubles the separator, which names the same file.
  SafetensorsPersister p(tmp.path().string() + "/");
  const WeightMap w = p.load_layer("layer.0");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(values(w.at("model.layers.1.w")), (std::vector<float>{10, 11, 12}));
  EXPECT_EQ(values(w.at("lm_head.weight")), (std::vector<float>{20, 21, 22}));
}

// The shape is given apart from the values, so callers must keep its product equal to v.size(); an
// empty shape is a scalar with one value.
QuantBlock block_of(const std::vector<float>& v, CompressFormat f, std::vector<uint64_t> shape) {
  return quantize(v.data(), v.size(), f, std::move(shape));
}

TEST(CompressedPersister, LoadsFloat32OfStoredShapeFirstRecordWins) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  // The format is part of the file name, so both rounds can share one directory.
  for (const CompressFormat f : {CompressFormat::Int8, CompressFormat::Nf4}) {
    QuantShard shard;
    shard.emplace_back("a", block_of({1, -1, 0.5f, 0, 1, -1}, f, {2, 3}));
    // It differs in shape as well as in values, so a last-wins load would fail the shape check
    // too.
    shard.emplace_back("a", block_of({9, 9}, f, {2}));  // a second record under the same name
    // A scalar: its NF4 byte carries a second, padding code.
    shard.emplace_back("s", block_of({1}, f, {}));
    write_compressed_shard(compressed_shard_path(dir, "layer.0", f), shard, f);
    CompressedPersister p(dir, f);
    EXPECT_TRUE(p.split_exists("layer.0"));
    EXPECT_FALSE(p.split_exists("layer.1"));
    const WeightMap w = p.load_layer("layer.0");
    // Three records under two names leave two tensors.
    ASSERT_EQ(w.size(), 2u);
    const mx::array& a = w.at("a");
    EXPECT_EQ(a.dtype(), mx::float32);
    EXPECT_EQ(a.shape(), (mx::Shape{2, 3}));
    // Quantising loses precision, so the expected values are decoded from the stored block and not
    // taken from the numbers put in; that allows an exact comparison.
    EXPECT_EQ(values(a), dequantize(shard[0].second));
    EXPECT_EQ(w.at("s").shape(), mx::Shape{});
    // The NF4 byte decodes to two values, and load_layer cuts them to the one element the empty
    // shape holds.
    EXPECT_EQ(values(w.at("s")), std::vector<float>{1});
  }
}

TEST(CompressedPersister, HalfPrecisionComesBackAsFloat32) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  for (const mx::Dtype dt : {mx::bfloat16, mx::float16}) {
    WeightMap m;
    // These values are exact in both half-precision types, so any difference found below comes
    // from the int8 step alone.
    m.emplace("model.embed_tokens.weight",
              mx::array(std::vector<float>{0.5f, -2.0f, 1.0f, 0.0f}, {2, 2}, dt));
    mx::save_safetensors(dir + "/embed.safetensors", m);
    // compress_group reads the plain shard through the persister it is given; its output in the
    // same directory is what the CompressedPersister then loads.
    compress_group(dir, "embed", SafetensorsPersister(dir), CompressFormat::Int8);
    CompressedPersister p(dir, CompressFormat::Int8);
    const mx::array a = p.load_layer("embed").at("model.embed_tokens.weight");
    EXPECT_EQ(a.dtype(), mx::float32);
    EXPECT_EQ(a.shape(), (mx::Shape{2, 2}));
    const std::vector<float> v = values(a);
    const std::vector<float> want{0.5f, -2.0f, 1.0f, 0.0f};
    // With 2.0 as the largest magnitude and 127 as the largest int8 code, one step is about
    // 0.0157, which is the tolerance.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(v[i], want[i], 2.0f / 127) << i;
  }
}

TEST(CompressedPersister, Failures) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  testkit::write_file(tmp.path() / "norm.int8.qz", "not a shard");
  // Constructing with None is accepted; the error appears only once a path has to be built.
  CompressedPersister none(dir, CompressFormat::None);
  CompressedPersister int8(dir, CompressFormat::Int8);
  const std::string no_shard = "compressed_shard_path: CompressFormat::None has no .qz shard";
  EXPECT_EQ(error_of([&] { none.split_exists("norm"); }), no_shard);
  EXPECT_EQ(error_of([&] { none.load_layer("norm"); }), no_shard);
  // Presence looks at the directory entry alone, so a file with unusable content still counts.
  EXPECT_TRUE(int8.split_exists("norm"));
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(error_of([&] { int8.load_layer("norm"); }).rfind("read_compressed_shard: ", 0), 0u);
  // load_layer does not ask split_exists first, so a missing shard fails in the reader with the
  // same prefix as a damaged one.
  EXPECT_EQ(error_of([&] { int8.load_layer("head"); }).rfind("read_compressed_shard: ", 0), 0u);
}

TEST(CompressedShardPath, SuffixPerFormatAlwaysSlash) {
  // The separator is added without looking at the directory, hence "d//norm". A value outside the
  // enum, such as 7, is refused with the same text as None.
  const struct {
    std::string dir, group;
    CompressFormat format;
    std::string path;  // empty: refused
  } cases[] = {
      {"d", "embed", CompressFormat::Int8, "d/embed.int8.qz"},
      {"d", "layer.3", CompressFormat::Nf4, "d/layer.3.nf4.qz"},
      {"d/", "norm", CompressFormat::Int8, "d//norm.int8.qz"},
      {"d", "head", CompressFormat::None, ""},
      {"d", "head", static_cast<CompressFormat>(7), ""},
  };
  for (const auto& c : cases) {
    if (c.path.empty()) {
      EXPECT_EQ(error_of([&] { compressed_shard_path(c.dir, c.group, c.format); }),
                "compressed_shard_path: CompressFormat::None has no .qz shard")
          << c.group;
    } else {
      EXPECT_EQ(compressed_shard_path(c.dir, c.group, c.format), c.path);
    }
  }
}

TEST(MLXShardPersister, PresenceWithoutLoading) {
  testkit::TempDir tmp;
  // An empty file is enough, as the content is not looked at.
  testkit::write_file(tmp.path() / "layer.0.mlx.npz", "");
  MLXShardPersister p(tmp.path().string());
  EXPECT_TRUE(p.split_exists("layer.0"));
  EXPECT_FALSE(p.split_exists("layer.1"));
  // The group is present and loading still throws, so a true split_exists does not promise a load
  // for this class.
  EXPECT_EQ(error_of([&] { p.load_layer("layer.0"); }),
            "MLXShardPersister::load_layer: not yet implemented");
}

}  // namespace
}  // namespace quon
