// Weight groups straight out of an unsplit checkpoint: grouping, the index cross-check, the
// per-group byte totals and loading a group from the shards that hold it.
#include "win-tarvo-server/stream/indexed_checkpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::error_of;
using sttest::generic_layout;
using sttest::values;
using sttest::write_raw_st;
using sttest::write_st;

// kA sorts before kB, so it comes first in the path-ordered shard map of a group.
const char* kIndex = "model.safetensors.index.json";
const char* kA = "model-00001-of-00002.safetensors";
const char* kB = "model-00002-of-00002.safetensors";

// Builds the index text from tensor name to shard file name. Nothing is escaped, so names must
// hold no quotes or backslashes. The constructor reads only weight_map, so the zero total_size has
// no effect.
std::string index_of(const std::map<std::string, std::string>& map) {
  std::string s = R"({"metadata":{"total_size":0},"weight_map":{)";
  bool first = true;
  for (const auto& [k, v] : map) {
    s += (first ? "\"" : ",\"") + k + "\":\"" + v + "\"";
    first = false;
  }
  return s + "}}";
}

TEST(IndexedCheckpointPersister, SingleFileGroupsEveryTensor) {
  testkit::TempDir tmp;
  // Each tensor holds 3 float32 values: 12 bytes.
  write_st(tmp.path() / "model.safetensors",
           {"model.embed_tokens.weight", "model.layers.0.w", "model.layers.0.v", "model.layers.1.w",
            "model.norm.weight", "lm_head.weight", "model.rotary_emb.inv_freq"},
           3);
  IndexedCheckpointPersister p(tmp.path().string(), generic_layout());
  // layer.0 holds two of the 12-byte tensors, hence 24.
  const std::map<std::string, uint64_t> want{{"embed", 12},   {"head", 12}, {"layer.0", 24},
                                             {"layer.1", 12}, {"norm", 12}, {"other", 12}};
  EXPECT_EQ(p.group_bytes(), want);
  for (const auto& [g, bytes] : want) EXPECT_TRUE(p.split_exists(g)) << g;
  EXPECT_FALSE(p.split_exists("layer.2"));
  const WeightMap layer0 = p.load_layer("layer.0");
  ASSERT_EQ(layer0.size(), 2u);
  // write_st fills the tensor at position t of its list with 10 * t + i: this one is at position
  // 2, so its values start at 20, and the one at position 6 starts at 60.
  EXPECT_EQ(values(layer0.at("model.layers.0.v")), (std::vector<float>{20, 21, 22}));
  // A tensor no prefix claims is a group like any other.
  EXPECT_EQ(values(p.load_layer("other").at("model.rotary_emb.inv_freq")),
            (std::vector<float>{60, 61, 62}));
  EXPECT_EQ(error_of([&] { p.load_layer("layer.2"); }), "missing checkpoint group: layer.2");
}

// Without an lm_head tensor there is no "head" group, and asking for it is an error rather than an
// empty map. A caller with tied embeddings has to take the output weights from "embed".
TEST(IndexedCheckpointPersister, TiedCheckpointHasNoHeadGroup) {
  testkit::TempDir tmp;
  write_st(tmp.path() / "model.safetensors",
           {"model.embed_tokens.weight", "model.layers.0.w", "model.norm.weight"});
  IndexedCheckpointPersister p(tmp.path().string(), generic_layout(/*tied=*/true));
  EXPECT_FALSE(p.split_exists("head"));
  EXPECT_EQ(p.group_bytes().size(), 3u);
  EXPECT_EQ(error_of([&] { p.load_layer("head"); }), "missing checkpoint group: head");
  EXPECT_EQ(p.load_layer("embed").size(), 1u);
}

TEST(IndexedCheckpointPersister, GroupAcrossTwoShards) {
  testkit::TempDir tmp;
  write_st(tmp.path() / kA, {"model.embed_tokens.weight", "model.layers.0.a"});
  write_st(tmp.path() / kB, {"model.layers.0.b", "model.norm.weight"});
  testkit::write_file(tmp.path() / kIndex, index_of({{"model.embed_tokens.weight", kA},
                                                     {"model.layers.0.a", kA},
                                                     {"model.layers.0.b", kB},
                                                     {"model.norm.weight", kB}}));
  IndexedCheckpointPersister p(tmp.path().string(), generic_layout());
  const auto& shards = p.inventory().at("layer.0");
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards.begin()->first, (tmp.path() / kA).string());  // opened first
  // Two tensors of two float32 values each, 8 bytes from either shard: the total is summed across
  // shards.
  EXPECT_EQ(p.group_bytes().at("layer.0"), 16u);
  const WeightMap w = p.load_layer("layer.0");
  ASSERT_EQ(w.size(), 2u);  // only the group's tensors of both shards
  EXPECT_EQ(values(w.at("model.layers.0.a")), (std::vector<float>{10, 11}));
  // The numbering restarts in each file. This tensor is the first of kB and starts at 0, while
  // model.layers.0.a is the second of kA and starts at 10.
  EXPECT_EQ(values(w.at("model.layers.0.b")), (std::vector<float>{0, 1}));
}

TEST(IndexedCheckpointPersister, InconsistentCheckpoints) {
  const std::string both = "model.layers.0.a";
  // The expected message depends on the order of the constructor's checks: index entries first,
  // then each tensor as its header is read, and the tensor count last. In the first case x and y
  // both agree with the index, so only the final count, 3 against 2, reveals z. The duplicate case
  // uses an empty weight_map so that no index check can fire before the inventory check.
  const struct {
    const char* label;
    std::vector<std::string> shard_a, shard_b;  // tensors of the two shards (empty: no file)
    std::string index;                          // index text; empty: no index file
    std::string error;
  } cases[] = {
      {"index names a tensor its shard does not hold",
       {"x"},
       {"y"},
       index_of({{"x", kA}, {"y", kB}, {"z", kB}}),
       "checkpoint index does not describe every tensor"},
      {"index maps a tensor to the other shard",
       {"x"},
       {"y"},
       index_of({{"x", kB}, {"y", kA}}),
       "checkpoint index disagrees for tensor: x"},
      {"a tensor the index does not list",
       {"w", "x"},
       {"y"},
       index_of({{"x", kA}, {"y", kB}}),
       "checkpoint index disagrees for tensor: w"},
      {"empty shard name, before any shard is read",
       {},
       {},
       R"({"weight_map":{"a":"","b":"nowhere.safetensors"}})",
       "invalid checkpoint weight_map entry: a"},
      {"number as shard name",
       {"x"},
       {},
       R"({"weight_map":{"x":3}})",
       "invalid checkpoint weight_map entry: x"},
      {"the same tensor in two shards",
       {"x", both},
       {both},
       R"({"weight_map":{}})",
       "invalid checkpoint inventory: " + both},
      {"a checkpoint of no tensors", {}, {}, R"({"weight_map":{}})", "empty checkpoint inventory"},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    if (!c.shard_a.empty()) write_st(tmp.path() / kA, c.shard_a);
    if (!c.shard_b.empty()) write_st(tmp.path() / kB, c.shard_b);
    // A shard whose header holds only metadata lets the enumeration find a file while the
    // inventory stays empty. Without it the last case would stop at the error for a directory
    // without weights.
    if (c.shard_a.empty() && c.shard_b.empty() && !c.index.empty()) {
      write_raw_st(tmp.path() / kA, R"({"__metadata__":{"format":"pt"}})");
    }
    if (!c.index.empty()) testkit::write_file(tmp.path() / kIndex, c.index);
    EXPECT_EQ(error_of([&] { IndexedCheckpointPersister(tmp.path().string(), generic_layout()); }),
              c.error)
        << c.label;
  }
}

TEST(IndexedCheckpointPersister, GroupTotalBeyondSixtyFourBitsIsRefused) {
  // Four overlapping tensors of 2^62 bytes each in one sparse shard: the group's total passes
  // the 64-bit range at the fourth. Such a file needs a file system without a 16 TiB limit.
  std::error_code ec;
  // The directory is made by hand under /dev/shm, with the process id in its name to keep
  // simultaneous runs apart. It therefore has to be removed explicitly below.
  const std::filesystem::path dir =
      std::filesystem::path("/dev/shm") / ("qeta-overflow-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir, ec);
  if (ec) GTEST_SKIP() << "no /dev/shm";
  const uint64_t big = 1ull << 62;
  std::string header = "{";
  // All four tensors claim the same range, so the file needs only 2^62 bytes of payload while the
  // group's sum grows by 2^62 each time. Three make 3 * 2^62, which still fits; the fourth would
  // reach 2^64.
  for (const char* n : {"a", "b", "c", "d"}) {
    header += std::string(header.size() > 1 ? "," : "") + "\"model.layers.0." + n +
              "\":{\"dtype\":\"U8\",\"shape\":[" + std::to_string(big) + "],\"data_offsets\":[0," +
              std::to_string(big) + "]}";
  }
  header += "}";
  write_raw_st(dir / "model.safetensors", header);
  // The size covers the 8-byte length field, the header and one payload range. Each tensor then
  // lies within the file, and the overflow check is reached instead of the inventory error.
  std::filesystem::resize_file(dir / "model.safetensors", 8 + header.size() + big, ec);
  std::string error;
  if (!ec) error = error_of([&] { IndexedCheckpointPersister(dir.string(), generic_layout()); });
  // Removal comes before the skip and the expectation, so the directory goes away on both paths.
  // This overload leaves ec alone, and the skip below still reports the result of the resize.
  std::filesystem::remove_all(dir);
  if (ec) GTEST_SKIP() << "no sparse file of 2^62 bytes here: " << ec.message();
  EXPECT_EQ(error, "checkpoint group size overflow");
}

// The three failures build on one directory: first no file at all, then a bad shard, then a bad
// index beside that shard.
TEST(IndexedCheckpointPersister, ErrorsOfTheStepsPassThrough) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  EXPECT_EQ(error_of([&] { IndexedCheckpointPersister(dir, generic_layout()); }),
            "checkpoint split: no safetensors weights found in " + dir);
  // The header claims four bytes of data but no payload is given. The header reader refuses this
  // itself, before the constructor compares any offsets.
  write_raw_st(tmp.path() / "model.safetensors",
               R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})");
  EXPECT_EQ(error_of([&] { IndexedCheckpointPersister(dir, generic_layout()); }),
            "read_st_header: tensor offsets exceed payload in " + dir + "/model.safetensors");
  // The colon after the key is missing. The index is parsed before any shard is opened, so the
  // JSON error appears although the shard is still bad. Only the message prefix is compared.
  testkit::write_file(tmp.path() / kIndex, R"({"weight_map" {}})");
  EXPECT_EQ(error_of([&] { IndexedCheckpointPersister(dir, generic_layout()); }).rfind("json: ", 0),
            0u);
}

}  // namespace
}  // namespace quon

namespace quon {
namespace {

// The inventory is taken once: a shard replaced afterwards by one without the group's tensor
// fails the load instead of returning a group with a tensor missing.
TEST(IndexedCheckpointPersister, ShardReplacedAfterConstruction) {
  testkit::TempDir tmp;
  const auto shard = tmp.path() / "model.safetensors";
  sttest::write_st(shard, {"model.embed_tokens.weight", "model.norm.weight"});
  IndexedCheckpointPersister p(tmp.path().string(), sttest::generic_layout());
  sttest::write_st(shard, {"model.embed_tokens.weight"});
  // The shard still opens, but the lookup of model.norm.weight by its recorded name fails. The
  // exception is std::out_of_range from at(), not the std::runtime_error given for an unknown
  // group.
  EXPECT_THROW(p.load_layer("norm"), std::out_of_range);
  // Groups whose tensors are still present keep loading, because each load opens the shard afresh
  // and looks up only its own names.
  EXPECT_EQ(p.load_layer("embed").size(), 1u);
}

}  // namespace
}  // namespace quon
