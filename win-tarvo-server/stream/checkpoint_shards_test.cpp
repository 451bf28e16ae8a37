// Which shard files of a model directory make up its checkpoint, and its split into one shard
// per weight group.
#include "win-tarvo-server/stream/checkpoint_shards.h"

#include <gtest/gtest.h>

#include <map>

#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::error_of;

// Checks shard enumeration, the checkpoint split and the single-shard writer against files in
// temporary directories. The first two tests build directories from tables and compare the
// resulting paths or the full error text. The split tests write small source checkpoints, run
// split_checkpoint and load the result through SafetensorsPersister, so the writer and the loader
// have to agree on names, markers and offsets. The last test hands write_group_shard entries that
// cannot be copied and looks for a marker left behind. Messages are compared whole, so rewording
// one means changing its expectation here.
TEST(EnumerateSourceShards, Directories) {
  const std::string kIndex = "model.safetensors.index.json";
  const struct {
    const char* label;
    std::map<std::string, std::string> files;  // name -> content
    std::vector<std::string> shards;           // expected, relative to the directory
    std::string error;                         // expected text after the directory, if any
  } cases[] = {
      {"empty weight map lists the model- shards",
       {{kIndex, R"({"weight_map":{}})"},
        {"model-00002-of-00002.safetensors", ""},
        {"model-00001-of-00002.safetensors", ""},
        {"consolidated.safetensors", ""}},
       {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"},
       ""},
      {"index without weight map lists the model- shards",
       {{kIndex, R"({"metadata":{}})"}, {"model-1.safetensors", ""}},
       {"model-1.safetensors"},
       ""},
      {"indexed shards win over pickle weights",
       {{kIndex, R"({"weight_map":{"a":"b.safetensors","c":"a.safetensors","d":"b.safetensors"}})"},
        {"a.safetensors", ""},
        {"b.safetensors", ""},
        {"pytorch_model.bin", ""}},
       {"a.safetensors", "b.safetensors"},
       ""},
      {"single file", {{"model.safetensors", ""}}, {"model.safetensors"}, ""},
      {"index naming no shard falls back to the single file",
       {{kIndex, R"({"weight_map":{}})"}, {"model.safetensors", ""}},
       {"model.safetensors"},
       ""},
      {"pickle only",
       {{"pytorch_model.bin", ""}},
       {},
       " is a pytorch_model.bin (pickle) checkpoint; convert it to safetensors first (no pickle "
       "reader here)."},
      {"pickle index only",
       {{"pytorch_model.bin.index.json", "{}"}},
       {},
       " is a pytorch_model.bin (pickle) checkpoint; convert it to safetensors first (no pickle "
       "reader here)."},
      {"nothing", {{"config.json", "{}"}}, {}, "no safetensors weights found in "},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    const std::string dir = tmp.path().string();
    for (const auto& [name, content] : c.files) testkit::write_file(tmp.path() / name, content);
    // The first character of `error` picks the check: empty expects success, a leading space means
    // the text follows the directory, and anything else ("no safetensors weights found in ") means
    // the directory ends the message.
    if (c.error.empty()) {
      std::vector<std::string> want;
      // The comparison is of ordered vectors, so the expected names have to be listed in ascending
      // order.
      for (const auto& s : c.shards) want.push_back(dir + "/" + s);
      EXPECT_EQ(enumerate_source_shards(dir), want) << c.label;
    } else if (c.error[0] == ' ') {
      EXPECT_EQ(error_of([&] { enumerate_source_shards(dir); }),
                "checkpoint split: " + dir + c.error)
          << c.label;
    } else {
      EXPECT_EQ(error_of([&] { enumerate_source_shards(dir); }),
                "checkpoint split: " + c.error + dir)
          << c.label;
    }
  }
}

// A mapped name is refused when it contains a path, is absent, has another extension or names a
// directory. All of these share one message, while a value of the wrong kind has its own.
TEST(EnumerateSourceShards, BadIndexEntries) {
  const struct {
    const char* weight_map;
    const char* error;
  } cases[] = {
      {R"({"a":"sub/x.safetensors"})",
       "checkpoint split: indexed shard missing: sub/x.safetensors"},
      {R"({"a":"../x.safetensors"})", "checkpoint split: indexed shard missing: ../x.safetensors"},
      {R"({"a":"absent.safetensors"})",
       "checkpoint split: indexed shard missing: absent.safetensors"},
      {R"({"a":"model.bin"})", "checkpoint split: indexed shard missing: model.bin"},
      {R"({"a":"dir.safetensors"})", "checkpoint split: indexed shard missing: dir.safetensors"},
      {R"({"a":""})", "checkpoint split: invalid weight_map entry"},
      {R"({"a":7})", "checkpoint split: invalid weight_map entry"},
  };
  for (const auto& c : cases) {
    testkit::TempDir tmp;
    // This file exists, so "sub/x.safetensors" can only be refused for its directory part, not
    // because nothing is there.
    testkit::write_file(tmp.path() / "sub" / "x.safetensors", "");
    // Present for the same reason: "model.bin" has to fail on its extension.
    testkit::write_file(tmp.path() / "model.bin", "");
    // A directory with the right extension, to show that existence and name alone are not enough.
    std::filesystem::create_directories(tmp.path() / "dir.safetensors");
    testkit::write_file(tmp.path() / "model.safetensors.index.json",
                        std::string(R"({"weight_map":)") + c.weight_map + "}");
    EXPECT_EQ(error_of([&] { enumerate_source_shards(tmp.path().string()); }), c.error)
        << c.weight_map;
  }
}

}  // namespace
}  // namespace quon

namespace quon {
namespace {

using sttest::generic_layout;
using sttest::values;

// Returns the JSON header of a safetensors file, which follows an 8-byte little-endian length. The
// file must hold at least those 8 bytes.
std::string head_text(const std::filesystem::path& shard) {
  const std::string bytes = testkit::read_file(shard);
  uint64_t n = 0;
  // Goes from the highest byte down: length bytes 2C 01 followed by six zeros give 0x12C, so 300
  // header bytes.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return bytes.substr(8, n);
}

TEST(SplitCheckpoint, OneShardPerGroupThatLoadsAsTheSource) {
  testkit::TempDir src, dest;
  const std::vector<std::string> names{
      "model.embed_tokens.weight", "model.layers.2.w", "model.layers.10.w",
      "model.norm.weight",         "lm_head.weight",   "model.rotary_emb.inv_freq"};
  // Two source shards listed by an index; layer 10 lies in both.
  sttest::write_st(src.path() / "model-00001-of-00002.safetensors", {names[0], names[1], names[2]},
                   3);
  // The expected values below are ten times a tensor's position in its own source shard plus the
  // element index. "model.layers.10.v" is fourth here and so holds 30, 31, 32.
  sttest::write_st(src.path() / "model-00002-of-00002.safetensors",
                   {names[3], names[4], names[5], "model.layers.10.v"}, 3);
  // With an empty weight map the two shards are found by their "model-" names.
  testkit::write_file(src.path() / "model.safetensors.index.json", R"({"weight_map":{}})");
  const std::string out = (dest.path() / "split").string();
  const SplitResult r = split_checkpoint(src.path().string(), out, generic_layout());
  EXPECT_EQ(r.dir, out);
  // Keys sort as strings, which puts "layer.10" before "layer.2".
  EXPECT_EQ(r.groups,
            (std::vector<std::string>{"embed", "head", "layer.10", "layer.2", "norm", "other"}));
  // Seven tensors of three F32 values, 12 bytes each; headers are not counted.
  EXPECT_EQ(r.total_bytes, 7u * 12);
  SafetensorsPersister p(out);
  for (const auto& g : r.groups) EXPECT_TRUE(p.split_exists(g)) << g;
  // Its two tensors come from different source shards, so this load shows that the split gathers a
  // group across files.
  const WeightMap layer10 = p.load_layer("layer.10");
  ASSERT_EQ(layer10.size(), 2u);
  EXPECT_EQ(values(layer10.at("model.layers.10.w")), (std::vector<float>{20, 21, 22}));
  EXPECT_EQ(values(layer10.at("model.layers.10.v")), (std::vector<float>{30, 31, 32}));
  EXPECT_EQ(values(p.load_layer("other").at("model.rotary_emb.inv_freq")),
            (std::vector<float>{20, 21, 22}));
  // Source shard order, then header order; offsets re-based.
  EXPECT_EQ(head_text(out + "/layer.10.safetensors"),
            R"({"model.layers.10.w":{"dtype":"F32","shape":[3],"data_offsets":[0,12]},)"
            R"("model.layers.10.v":{"dtype":"F32","shape":[3],"data_offsets":[12,24]},)"
            R"("__metadata__":{"format":"pt"}})");
  EXPECT_EQ(testkit::read_file(out + "/layer.10.safetensors.done"), "ok");
}

// A second split into the same directory must rewrite just the group whose marker is gone.
TEST(SplitCheckpoint, ResumesAtGroupGranularity) {
  testkit::TempDir src, dest;
  sttest::write_st(src.path() / "model.safetensors",
                   {"model.embed_tokens.weight", "model.layers.0.w", "model.norm.weight"});
  const std::string out = dest.path().string();
  const SplitResult first = split_checkpoint(src.path().string(), out, generic_layout());
  // Mark two complete shards, then take one marker away: only that group is written again.
  testkit::write_file(out + "/embed.safetensors", "kept");
  // Not a readable shard, so the load at the end can succeed only if the group was really written
  // again.
  testkit::write_file(out + "/norm.safetensors", "stale");
  std::filesystem::remove(out + "/norm.safetensors.done");
  const SplitResult again = split_checkpoint(src.path().string(), out, generic_layout());
  // The report covers the whole checkpoint, skipped groups included, and the total does not follow
  // the four bytes now in the embed shard.
  EXPECT_EQ(again.groups, first.groups);
  EXPECT_EQ(again.total_bytes, first.total_bytes);
  // The placeholder text survives because its marker was still there; a rewrite would have
  // replaced it with a real shard.
  EXPECT_EQ(testkit::read_file(out + "/embed.safetensors"), "kept");
  EXPECT_TRUE(std::filesystem::exists(out + "/norm.safetensors.done"));
  EXPECT_EQ(values(SafetensorsPersister(out).load_layer("norm").at("model.norm.weight")),
            (std::vector<float>{20, 21}));
}

TEST(WriteGroupShard, Failures) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  // The source holds four data bytes, so the first case, which claims the range 0 to 8, runs out
  // halfway.
  sttest::write_raw_st(dir + "/src.safetensors",
                       R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})", "abcd");
  const struct {
    const char* label;
    std::string path;
    StTensorEntry entry;
    std::string error;
  } cases[] = {
      {"bytes beyond the source",
       dir + "/g.safetensors",
       {"a", "U8", {8}, 0, 8, dir + "/src.safetensors"},
       "write_group_shard: short read on a"},
      {"missing source",
       dir + "/g.safetensors",
       {"a", "U8", {4}, 0, 4, dir + "/none"},
       "checkpoint-split: cannot open source " + dir + "/none"},
      {"destination cannot be created",
       dir + "/no/such/dir/g.safetensors",
       {"a", "U8", {4}, 0, 4, dir + "/src.safetensors"},
       "write_group_shard: cannot create " + dir + "/no/such/dir/g.safetensors"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { write_group_shard(c.path, {c.entry}); }), c.error) << c.label;
    // A marker would make a later split skip the group as complete, so none may exist after a
    // failure.
    EXPECT_FALSE(std::filesystem::exists(c.path + ".done")) << c.label;
  }
}

}  // namespace
}  // namespace quon
