// The split of a generated checkpoint into group shards, read back by an independent reader; a
// split killed midway and resumed; a shard rewritten under a reader that has it mapped; and how
// much memory loading one group of a large unsplit shard takes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"
#include "win-tarvo-server/stream/group_keys.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/split_test_util.h"
#include "win-tarvo-server/stream/st_test_util.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using sttest::generic_layout;
using sttest::values;

// The project's generator: a Llama checkpoint of `layers` layers `hidden` wide, two shards and an
// index, with the stray tensor model.rotary_emb.inv_freq.
void generate(const fs::path& dir, int layers, int hidden) {
  const std::string cmd =
      "/usr/bin/python3 '" +
      (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py").string() +
      "' llama_f32 '" + dir.string() + "' --layers " + std::to_string(layers) + " --hidden " +
      std::to_string(hidden) + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::string run(const std::string& cmd, int* rc) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *rc = pclose(p);
  return out;
}

std::string header_text(const fs::path& shard) {
  const std::string bytes = testkit::read_file(shard);
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
  return bytes.substr(8, n);
}

// Every file of the directory, by name, with its bytes.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out[e.path().filename().string()] = testkit::read_file(e.path());
  }
  return out;
}

// The names whose bytes differ between the two listings, or that only one of them holds.
std::string differences(const std::map<std::string, std::string>& got,
                        const std::map<std::string, std::string>& want) {
  std::string out;
  for (const auto& [name, bytes] : got) {
    const auto it = want.find(name);
    if (it == want.end()) {
      out += " extra:" + name;
    } else if (it->second != bytes) {
      out += " differs:" + name + "(" + std::to_string(bytes.size()) + " bytes, want " +
             std::to_string(it->second.size()) + ")";
    }
  }
  for (const auto& [name, bytes] : want) {
    if (!got.contains(name)) out += " missing:" + name;
  }
  return out;
}

struct Stamp {
  ino_t inode;
  int64_t mtime_ns;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

TEST(GroupShards, GeneratedCheckpointSplitsIntoExactShardsTheIndependentReaderAccepts) {
  testkit::TempDir src, dest;
  ASSERT_NO_FATAL_FAILURE(generate(src.path(), 12, 64));
  const std::string out = (dest.path() / "split").string();
  const SplitResult r = split_checkpoint(src.path().string(), out, generic_layout());

  std::vector<std::string> want{"embed", "head", "layer.0", "layer.1", "layer.10", "layer.11"};
  for (int i = 2; i < 10; ++i) want.push_back("layer." + std::to_string(i));
  want.push_back("norm");
  want.push_back("other");
  EXPECT_EQ(r.groups, want);

  // Each shard's header is exactly the writer's text for its group's entries, taken in source
  // shard order and then header order.
  std::map<std::string, std::vector<StTensorEntry>> grouped;
  uint64_t total = 0;
  const std::vector<std::string> shards = enumerate_source_shards(src.path().string());
  ASSERT_EQ(shards.size(), 2u);
  for (const std::string& shard : shards) {
    for (const StTensorEntry& e : read_st_header(shard)) {
      grouped[layer_group_key(e.name, generic_layout())].push_back(e);
      total += e.end - e.begin;
    }
  }
  EXPECT_EQ(r.total_bytes, total);
  ASSERT_EQ(grouped.size(), want.size());
  for (const auto& [key, entries] : grouped) {
    EXPECT_EQ(header_text(out + "/" + key + ".safetensors"), ckpt::build_header(entries)) << key;
  }

  int rc = -1;
  const std::string script =
      (testkit::source_dir() / "win-tarvo-server/stream/testdata/read_group_shards.py").string();
  const std::string lines =
      run("/usr/bin/python3 '" + script + "' '" + src.path().string() + "' '" + out + "'", &rc);
  EXPECT_EQ(rc, 0) << lines;
  EXPECT_NE(lines.find("\nother.safetensors model.rotary_emb.inv_freq\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("\nnorm.safetensors model.norm.weight\n"), std::string::npos) << lines;

  // The reader does notice a changed byte.
  std::string norm = testkit::read_file(out + "/norm.safetensors");
  norm.back() = static_cast<char>(norm.back() ^ 1);
  testkit::write_file(out + "/norm.safetensors", norm);
  const std::string complaint =
      run("/usr/bin/python3 '" + script + "' '" + src.path().string() + "' '" + out + "'", &rc);
  EXPECT_NE(rc, 0);
  EXPECT_NE(complaint.find("bytes of model.norm.weight differ"), std::string::npos) << complaint;
}

TEST(GroupShards, KilledSplitResumesToTheUninterruptedBytesAndOneMarkerRewritesOneGroup) {
  testkit::TempDir src, dest;
  ASSERT_NO_FATAL_FAILURE(generate(src.path(), 12, 256));
  const std::string whole = (dest.path() / "whole").string();
  const std::string resumed = (dest.path() / "resumed").string();
  const SplitResult reference = split_checkpoint(src.path().string(), whole, generic_layout());
  const auto want = contents(whole);
  ASSERT_EQ(want.size(), 2 * reference.groups.size());

  ASSERT_TRUE(sttest::split_killed_midway(src.path().string(), resumed, generic_layout()));
  // Killed midway: the last group is not there, or at least not marked.
  EXPECT_FALSE(fs::exists(resumed + "/other.safetensors.done"));
  EXPECT_FALSE(SafetensorsPersister(resumed).split_exists("other"));

  const SplitResult again = split_checkpoint(src.path().string(), resumed, generic_layout());
  EXPECT_EQ(again.groups, reference.groups);
  EXPECT_EQ(again.total_bytes, reference.total_bytes);
  // The same files, byte for byte: no temporary file is left, none was taken for a shard.
  EXPECT_EQ(differences(contents(resumed), want), "");

  // One marker deleted: exactly that group is written again. The files are dated back first:
  // a marker made anew may get the number of the one just deleted, and within the clock's
  // granularity its time as well.
  std::map<std::string, Stamp> before;
  for (const auto& [name, bytes] : want) {
    fs::last_write_time(resumed + "/" + name,
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    before[name] = stamp(resumed + "/" + name);
  }
  fs::remove(resumed + "/layer.3.safetensors.done");
  split_checkpoint(src.path().string(), resumed, generic_layout());
  for (const auto& [name, s] : before) {
    if (name.rfind("layer.3.", 0) == 0) {
      EXPECT_FALSE(stamp(resumed + "/" + name) == s) << name;
    } else {
      EXPECT_TRUE(stamp(resumed + "/" + name) == s) << name;
    }
  }
  EXPECT_EQ(differences(contents(resumed), want), "");
}

TEST(GroupShards, RewriteUnderAMappedReaderLeavesItTheOldBytes) {
  testkit::TempDir src, dest;
  const std::string out = dest.path().string();
  // 256 KiB of tensor data, then a rewrite to a shard of a few dozen bytes: pages of the old
  // mapping would lie beyond the end of a shard truncated in place.
  sttest::write_st(src.path() / "model.safetensors", {"model.layers.0.w", "model.layers.0.v"},
                   32768);
  split_checkpoint(src.path().string(), out, generic_layout());
  WeightMap held = SafetensorsPersister(out).load_layer("layer.0");
  mx::array w = held.at("model.layers.0.w");
  w.eval();                                          // a view into the mapping
  const mx::array& v = held.at("model.layers.0.v");  // still unevaluated

  testkit::TempDir other;
  sttest::write_st(other.path() / "model.safetensors", {"model.layers.0.v", "model.layers.0.w"}, 1);
  fs::remove(out + "/layer.0.safetensors.done");
  split_checkpoint(other.path().string(), out, generic_layout());

  const std::vector<float> w_values = values(w);
  const std::vector<float> v_values = values(v);
  ASSERT_EQ(w_values.size(), 32768u);
  ASSERT_EQ(v_values.size(), 32768u);
  for (size_t i = 0; i < w_values.size(); i += 4099) {
    EXPECT_EQ(w_values[i], static_cast<float>(i));
    EXPECT_EQ(v_values[i], 10.0f + static_cast<float>(i));
  }
  const WeightMap fresh = SafetensorsPersister(out).load_layer("layer.0");
  EXPECT_EQ(values(fresh.at("model.layers.0.v")), std::vector<float>{0.0f});
  EXPECT_EQ(values(fresh.at("model.layers.0.w")), std::vector<float>{10.0f});
}

TEST(GroupShards, FailedWriteOrSyncKeepsTheShardInPlaceAndLeavesNoTemporaryFile) {
  testkit::TempDir tmp;
  const std::string dir = tmp.path().string();
  sttest::write_raw_st(dir + "/src.safetensors",
                       R"({"a":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})", "abcd");
  const std::string shard = dir + "/g.safetensors";
  const StTensorEntry a{"a", "U8", {4}, 0, 4, dir + "/src.safetensors"};
  write_group_shard(shard, {a});
  const std::string good = testkit::read_file(shard);
  // The temporary file stands for a device whose writes fail, or whose sync fails.
  const struct {
    const char* device;
    std::string error;
  } cases[] = {
      {"/dev/full", "write_group_shard: write failed on " + shard},
      {"/dev/null", "write_group_shard: flush failed on " + shard},
  };
  for (const auto& c : cases) {
    fs::create_symlink(c.device, partial_shard_path(shard));
    EXPECT_EQ(sttest::error_of([&] { write_group_shard(shard, {a}); }), c.error);
    EXPECT_FALSE(fs::is_symlink(partial_shard_path(shard))) << c.device;
    EXPECT_EQ(testkit::read_file(shard), good) << c.device;
    EXPECT_EQ(testkit::read_file(shard + ".done"), "ok") << c.device;
  }
  EXPECT_EQ(partial_shard_path(shard), shard + ".partial");
}

TEST(GroupShards, FreeSpaceIsCheckedForTheWholeCheckpoint) {
  testkit::TempDir src, dest;
  // A sparse source whose one tensor claims 10 TiB.
  const uint64_t huge = 10ull << 40;
  const std::string header = R"({"model.layers.0.w":{"dtype":"U8","shape":[)" +
                             std::to_string(huge) + R"(],"data_offsets":[0,)" +
                             std::to_string(huge) + "]}}";
  sttest::write_raw_st(src.path() / "model.safetensors", header);
  std::error_code ec;
  fs::resize_file(src.path() / "model.safetensors", 8 + header.size() + huge, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 10 TiB here: " << ec.message();
  if (fs::space(dest.path()).available > huge) GTEST_SKIP() << "more than 10 TiB free";
  const std::string out = (dest.path() / "a" / "b").string();
  const std::string error =
      sttest::error_of([&] { split_checkpoint(src.path().string(), out, generic_layout()); });
  const std::string need =
      "checkpoint split needs " + std::to_string((huge + (64ull << 20)) / 1e9) + " GB but only ";
  EXPECT_EQ(error.rfind(need, 0), 0u) << error;
  EXPECT_NE(error.find(" GB free on " + out), std::string::npos) << error;
  EXPECT_EQ(error.substr(error.size() - out.size()), out);
  // The check creates the destination; nothing is written into it.
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));
}

TEST(GroupShards, OneGroupOfALargeShardCostsTheGroupNotTheShard) {
  testkit::TempDir tmp;
  constexpr int32_t kValues = 1 << 20;  // 4 MiB per tensor
  constexpr int kLayers = 12;
  std::vector<StTensorEntry> entries;
  std::vector<std::string> names{"model.embed_tokens.weight"};
  for (int i = 0; i < kLayers; ++i) names.push_back("model.layers." + std::to_string(i) + ".w");
  for (const std::string& n : names) {
    entries.push_back({n, "F32", {static_cast<uint64_t>(kValues)}, 0, 4ull * kValues, ""});
  }
  // Written by hand, a tensor at a time: nothing of the shard is held by this process.
  const fs::path shard = tmp.path() / "model.safetensors";
  {
    const std::string header = ckpt::build_header(entries);
    std::ofstream f(shard, std::ios::binary);
    const uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) f.put(static_cast<char>((n >> (8 * i)) & 0xff));
    f << header;
    std::vector<float> block(kValues);
    for (size_t t = 0; t < names.size(); ++t) {
      std::fill(block.begin(), block.end(), static_cast<float>(t));
      f.write(reinterpret_cast<const char*>(block.data()), 4ll * kValues);
    }
  }
  const uint64_t shard_bytes = fs::file_size(shard);
  IndexedCheckpointPersister p(tmp.path().string(), generic_layout());
  EXPECT_EQ(p.group_bytes().at("layer.3"), 4ull * kValues);
  // The array threads start before the baseline.
  mx::sum(mx::array({1.0f, 2.0f})).eval();

  const uint64_t active0 = mx::get_active_memory();
  const uint64_t rss0 = os::process_rss_bytes();
  WeightMap group = p.load_layer("layer.3");
  ASSERT_EQ(group.size(), 1u);
  mx::array w = group.at("model.layers.3.w");
  mx::array total = mx::sum(w);  // reads every byte of the group
  total.eval();
  EXPECT_EQ(total.item<float>(), 4.0f * kValues);
  const uint64_t active = mx::get_active_memory() - active0;
  const uint64_t rss = os::process_rss_bytes() - rss0;
  EXPECT_GE(active, 4ull * kValues);
  EXPECT_LT(active, 4ull * kValues + (1u << 20));
  EXPECT_GT(rss, 3ull * kValues);
  EXPECT_LT(rss, 8ull * kValues) << "shard of " << shard_bytes << " bytes";
}

}  // namespace
}  // namespace quon
