// Quantising and pruning into a file system that fills up: the error names the file and the
// system's reason, and nothing that could pass for output is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tensor/safetensors.h"
#include "testkit/small_fs.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/quant/prune.h"
#include "win-tarvo-server/quant/quantize_checkpoint.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Two shards of 160 kB each (a norm-like tensor, copied as it is, and a 4-bit target) and a
// tokenizer.json of 20 kB; with `experts`, each shard's first tensor is an expert stack of 8 rows.
void write_source(const fs::path& dir, bool experts) {
  fs::create_directories(dir);
  std::string map;
  for (int s = 0; s < 2; ++s) {
    const std::string file = "model-0000" + std::to_string(s + 1) + "-of-00002.safetensors";
    const std::string p = "model.layers." + std::to_string(s) + ".";
    const std::string big =
        experts ? p + "mlp.switch_mlp.up_proj.weight" : p + "input_layernorm.weight";
    const mx::Shape shape = experts ? mx::Shape{8, 5000} : mx::Shape{40000};
    tensor::save_safetensors(
        (dir / file).string(),
        {{big, mx::ones(shape)}, {p + "mlp.up_proj.weight", mx::ones({32, 64})}});
    map += std::string(map.empty() ? "" : ",") + "\"" + big + "\":\"" + file + "\",\"" + p +
           "mlp.up_proj.weight\":\"" + file + "\"";
  }
  testkit::write_file(dir / "model.safetensors.index.json", "{\"weight_map\":{" + map + "}}");
  testkit::write_file(dir / "config.json", R"({"num_experts":8,"hidden_size":64})");
  testkit::write_file(dir / "tokenizer.json", std::string(20000, ' ') + "{}");
}

struct Case {
  const char* size;  // of the file system
  const char* file;  // the one that no longer fits
};

// tmpfs counts whole pages: at 16 kB the tokenizer does not fit; at 260 kB the sidecars and the
// first shard do, the second shard does not.
const Case kCases[] = {{"16k", "tokenizer.json"}, {"260k", "model-00002-of-00002.safetensors"}};

TEST(DiskFull, QuantisingFailsNamingTheFileAndLeavesNothing) {
  testkit::TempDir dir;
  write_source(dir.path() / "src", false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    testkit::SmallFs small(c.size);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path out = small.path() / "out";
    QuantizeCheckpointOpts opts{
        (dir.path() / "src").string(), out.string(), 4, 32, "affine", 0, ""};
    EXPECT_EQ(error_of([&] { quantize_checkpoint(opts); }),
              (out / c.file).string() + ": No space left on device");
    EXPECT_EQ(small.listing(), "");
  }
}

TEST(DiskFull, PruningFailsNamingTheFileAndLeavesNothing) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src";
  write_source(src, true);
  const prune::ExpertKeepPlan plan = {{0, {0, 1, 2, 3, 4, 5}}, {1, {0, 1, 2, 3, 4, 5}}};
  // Kept rows are 120 kB a shard: the second shard is the one that no longer fits at 170 kB.
  const Case cases[] = {{"16k", "tokenizer.json"}, {"170k", "model-00002-of-00002.safetensors"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    testkit::SmallFs small(c.size);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path out = small.path() / "out";
    // The one operation a pruning run calls, without any scope around it.
    EXPECT_EQ(
        error_of([&] { prune::write_pruned_checkpoint(src.string(), out.string(), plan, 8, 6); }),
        (out / c.file).string() + ": No space left on device");
    EXPECT_EQ(small.listing(), "");
  }
}

// With room for all of it the pruned model is in place and nothing else: the configuration with
// the kept count, the sidecars, both shards and the index; a folder already there keeps its
// other files.
TEST(DiskFull, PruningWithRoomWritesTheWholeModelInPlace) {
  testkit::TempDir dir;
  const fs::path src = dir.path() / "src";
  write_source(src, true);
  const prune::ExpertKeepPlan plan = {{0, {0, 1, 2, 3, 4, 5}}, {1, {0, 1, 2, 3, 4, 5}}};
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "into a folder with a file" : "into a new folder");
    const fs::path out = dir.path() / (existing ? "out2" : "out1");
    if (existing) testkit::write_file(out / "notes.txt", "mine");
    EXPECT_EQ(prune::write_pruned_checkpoint(src.string(), (out.string() + "/"), plan, 8, 6), 2);
    std::vector<std::string> names;
    for (const fs::directory_entry& d : fs::directory_iterator(dir.path())) {
      names.push_back(d.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> beside = existing
                                                ? std::vector<std::string>{"out1", "out2", "src"}
                                                : std::vector<std::string>{"out1", "src"};
    EXPECT_EQ(names, beside);
    names.clear();
    for (const fs::directory_entry& d : fs::directory_iterator(out)) {
      names.push_back(d.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"config.json", "model-00001-of-00002.safetensors",
                                     "model-00002-of-00002.safetensors",
                                     "model.safetensors.index.json", "tokenizer.json"};
    if (existing) want.insert(want.end() - 1, "notes.txt");
    EXPECT_EQ(names, want);
    EXPECT_EQ(testkit::read_file(out / "config.json"), R"({"hidden_size":64,"num_experts":6})");
  }
}

}  // namespace
}  // namespace quon
