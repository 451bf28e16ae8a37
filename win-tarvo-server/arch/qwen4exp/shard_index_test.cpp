// The shard index on two independently written two-shard checkpoints: the index read once,
// offsets as the writer recorded them, one reader per shard, rows as the writer stored them, and
// a model load that makes the next lookups answer for the new directory.
#include "win-tarvo-server/arch/qwen4exp/shard_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/testdata/blocks.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon::qwen4exp {
namespace {

namespace fs = std::filesystem;
using test_arrays::error_of;
using test_arrays::values;

const char* const kExperts = "model.layers.0.mlp.experts.gate_proj";
const char* const kTable = "model.layers.0.ple.table";
const char* const kHalves = "model.layers.1.ple.table";
const char* const kNorm = "model.norm.weight";

// The tensor as a lazily loaded array, only for its shape and element type.
mx::array like(const std::string& file, const std::string& name) {
  return mx::load_safetensors(file).first.at(name);
}

int open_fds_on(const std::string& file) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == fs::path(file)) ++n;
  }
  return n;
}

// Runs the model-load hooks as a load does, then stops the load before it reads any weight.
void load_model(const fs::path& dir) {
  set_arch_lookup([](const std::string&) { throw std::logic_error("stop"); });
  ModelLoadState st;
  st.config.arch = "Qwen4ExpForConditionalGeneration";
  st.model_dir = dir.string();
  EXPECT_THROW(prepare_model_weights(st), std::logic_error);
  set_arch_lookup(nullptr);
  set_loaded_model_dir(dir.string());
}

class Qwen4ExpShards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!blocks::have_torch()) GTEST_SKIP() << "/usr/bin/python3 with numpy and torch not found";
    for (const char* ck : {"ckpt_a", "ckpt_b"}) {
      fs::copy(blocks::fixture_dir() / ck, tmp_.path() / ck, fs::copy_options::recursive);
    }
    a_ = tmp_.path() / "ckpt_a";
    b_ = tmp_.path() / "ckpt_b";
    clear_shard_tables();
    set_loaded_model_dir(a_.string());
  }
  void TearDown() override {
    clear_shard_tables();
    set_loaded_model_dir("");
  }
  testkit::TempDir tmp_;
  fs::path a_, b_;
};

TEST_F(Qwen4ExpShards, IndexReadOnceOffsetsAsWrittenOneReaderPerShard) {
  const json::Value expected = json::parse_file((a_ / "expected.json").string());
  const std::string first = shard_of(kExperts);
  EXPECT_EQ(first, (a_ / "model-00001-of-00002.safetensors").string());
  // The whole index was read by that call: later names resolve without it.
  fs::rename(a_ / "model.safetensors.index.json", a_ / "index.moved");
  EXPECT_EQ(shard_of(kNorm), (a_ / "model-00002-of-00002.safetensors").string());
  EXPECT_EQ(error_of([] { shard_of("model.absent"); }), "unordered_map::at");
  for (const char* name : {kExperts, kTable, kHalves, kNorm}) {
    EXPECT_EQ(offset_of(shard_of(name), name), static_cast<int64_t>(expected["offsets"][name].num))
        << name;
  }
  SlabReader& r = reader_of(shard_of(kExperts));
  EXPECT_EQ(&r, &reader_of(shard_of(kTable)));
  EXPECT_NE(&r, &reader_of(shard_of(kNorm)));
  EXPECT_EQ(open_fds_on(first), 1);
  // Listed in the index but not in its shard: fails, and fails again (nothing remembered).
  const std::string missing_shard = shard_of("model.layers.9.missing");
  for (int i = 0; i < 2; ++i) {
    EXPECT_THROW(offset_of(missing_shard, "model.layers.9.missing"), std::out_of_range);
  }
}

TEST_F(Qwen4ExpShards, RowsReadEqualTheWrittenRows) {
  const json::Value expected = json::parse_file((a_ / "expected.json").string());
  for (const char* name : {kExperts, kTable, kHalves, kNorm}) {
    const std::string file = shard_of(name);
    const mx::array l = like(file, name);
    const json::Value& rows = expected["rows"][name];
    const int n = static_cast<int>(rows["rows"].num);
    auto flat = [](const json::Value& v) {
      std::vector<double> out;
      for (const json::Value& x : v.arr) {
        if (x.is_array()) {
          for (const json::Value& y : x.arr) out.push_back(y.num);
        } else {
          out.push_back(x.num);
        }
      }
      return out;
    };
    SlabReader& r = reader_of(file);
    const auto off = static_cast<uint64_t>(offset_of(file, name));
    const mx::array first = pread_rows(r, off, l, 0, 1);
    EXPECT_EQ(first.dtype(), l.dtype());
    EXPECT_EQ(values(first), flat(rows["first"])) << name;
    EXPECT_EQ(values(pread_rows(r, off, l, n - 1, 1)), flat(rows["last"])) << name;
    EXPECT_EQ(values(pread_rows(r, off, l, 1, n - 2)), flat(rows["middle"])) << name;
    for (auto [f, c] : {std::pair<int64_t, int>{n - 1, 2}, {-1, 1}, {0, 0}}) {
      EXPECT_EQ(error_of([&] { pread_rows(r, off, l, f, c); }),
                "pread_rows: row range out of bounds");
    }
  }
}

TEST_F(Qwen4ExpShards, IndexWithoutWeightMapIsReadAgainEveryCall) {
  testkit::write_file(a_ / "model.safetensors.index.json", R"({"metadata": {}})");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_of([] { shard_of(kExperts); }), "unordered_map::at");
  }
  // Each call parsed the file again: a broken one is noticed now.
  testkit::write_file(a_ / "model.safetensors.index.json", "{");
  EXPECT_NE(error_of([] { shard_of(kExperts); }), "unordered_map::at");
  fs::remove(a_ / "model.safetensors.index.json");
  EXPECT_EQ(error_of([] { shard_of(kExperts); }),
            "json: cannot open " + (a_ / "model.safetensors.index.json").string());
}

TEST_F(Qwen4ExpShards, AReloadReadsTheSecondCheckpoint) {
  // Fill all three tables from the first checkpoint.
  const std::string fa = shard_of(kTable);
  const mx::array la = like(fa, kTable);
  const std::vector<double> row_a =
      values(pread_rows(reader_of(fa), static_cast<uint64_t>(offset_of(fa, kTable)), la, 3, 1));

  load_model(b_);
  const json::Value expected = json::parse_file((b_ / "expected.json").string());
  const std::string fb = shard_of(kTable);
  EXPECT_EQ(fb, (b_ / "model-00001-of-00002.safetensors").string());
  const int64_t off = offset_of(fb, kTable);
  EXPECT_EQ(off, static_cast<int64_t>(expected["offsets"][kTable].num));
  EXPECT_EQ(reader_of(fb).path(), fb);
  const std::vector<double> row_b =
      values(pread_rows(reader_of(fb), static_cast<uint64_t>(off), like(fb, kTable), 0, 1));
  std::vector<double> want;
  for (const json::Value& x : expected["rows"][kTable]["first"].arr) want.push_back(x.num);
  EXPECT_EQ(row_b, want);
  EXPECT_NE(row_a, row_b);
  // The first model's files may go away now.
  fs::remove_all(a_);
  EXPECT_EQ(values(pread_rows(reader_of(shard_of(kNorm)),
                              static_cast<uint64_t>(offset_of(shard_of(kNorm), kNorm)),
                              like(shard_of(kNorm), kNorm), 0, 1))
                .size(),
            10u);
}

}  // namespace
}  // namespace quon::qwen4exp
