// Which shard files of a model directory make up its checkpoint.
#include "win-tarvo-server/stream/checkpoint_shards.h"

#include <gtest/gtest.h>

#include <map>

#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

using sttest::error_of;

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
    if (c.error.empty()) {
      std::vector<std::string> want;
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
    testkit::write_file(tmp.path() / "sub" / "x.safetensors", "");
    testkit::write_file(tmp.path() / "model.bin", "");
    std::filesystem::create_directories(tmp.path() / "dir.safetensors");
    testkit::write_file(tmp.path() / "model.safetensors.index.json",
                        std::string(R"({"weight_map":)") + c.weight_map + "}");
    EXPECT_EQ(error_of([&] { enumerate_source_shards(tmp.path().string()); }), c.error)
        << c.weight_map;
  }
}

}  // namespace
}  // namespace quon
