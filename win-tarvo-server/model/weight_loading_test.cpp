// Tests of weight loading (shards, sidecar, layout swap, aliases, progress, cancellation) on small
// generated model directories.
#include "win-tarvo-server/model/weight_loading.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/load_progress.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/mtp_sidecar.h"
#include "win-tarvo-server/model/testdata/tiny_model.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

using Env = testkit::ScopedEnv;
using testdata::iota;
using testdata::TinyModel;

// Runs the loaders on small generated directories and compares both the resulting map and the text
// on stderr. Tests set environment variables through scoped objects, capture stderr around the
// call, then read tensors back as float vectors with values, which converts, makes contiguous and
// evaluates first. The cancellation flag and signal handler are process-wide, so the test that
// uses them has to restore both.
std::vector<float> values(const mx::array& a) {
  mx::array f = mx::contiguous(mx::astype(a, mx::float32));
  f.eval();
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

// Rebuilds the expected progress line for a bar 30 cells wide. At 50% that is 15 '=', one '>' and
// 14 spaces; at 100% it is 30 '=' with no arrow. The newline comes with the last shard, since
// earlier lines are overwritten through the carriage return.
std::string progress(int done, int total, uint64_t bytes, uint64_t all) {
  const int pct = static_cast<int>(bytes * 100 / all);
  std::string bar = "\r  [" + std::string(pct * 30 / 100, '=');
  if (pct < 100) bar += ">" + std::string(30 - pct * 30 / 100 - 1, ' ');
  char tail[128];
  std::snprintf(tail, sizeof tail, "] %3d%% (shard %d/%d, %.1f/%.1f GiB)", pct, done, total,
                bytes / 1073741824.0, all / 1073741824.0);
  return bar + tail + (done == total ? "\n" : "");
}

// Follows one load through all its stages: shard merge, sidecar, axis swap and aliases.
TEST(WeightLoading, ShardedDirectoryWithSidecar) {
  TinyModel m;
  // Set before add_sidecar, which asks mtp_sidecar_path where to write; the load must then resolve
  // the same place.
  Env root("QETA_MTP_SIDECAR_DIR", m.sidecars.path().c_str());
  // Set but empty still enables the sidecar.
  Env mtp("QETA_MTP", "");
  Env no_mtp("QETA_NO_MTP", nullptr);
  m.add_sidecar({});
  const std::string s1 = m.path() + "/model-00001-of-00002.safetensors";
  const std::string s2 = m.path() + "/model-00002-of-00002.safetensors";
  const uint64_t z1 = fs::file_size(s1), z2 = fs::file_size(s2);

  CaptureStderr();
  WeightMap w = load_weights(m.path());
  const std::string err = GetCapturedStderr();
  char head[64];
  std::snprintf(head, sizeof head, "Loading 2 shards (%.2f GiB)...\n", (z1 + z2) / 1073741824.0);
  // Comparing the whole text also fixes the order of the stages. The sidecar reports 5 tensors
  // although its "dup" loses to the checkpoint's.
  EXPECT_EQ(err, std::string(head) + progress(1, 2, z1, z1 + z2) +
                     progress(2, 2, z1 + z2, z1 + z2) +
                     "[mlx-tarvo] loaded MTP sidecar: " + mtp_sidecar_path(m.path()).string() +
                     " (5 tensors, norm_shift=applied)\n"
                     "[mlx-tarvo] linear_attn conv1d: transposed 1 HF (out,1,K) -> MLX (out,K,1)\n"
                     "[mlx-tarvo] normalize_keys: added 1 alias(es) for the "
                     "model.<submodel>.* layout\n");
  EXPECT_EQ(loaded_model_dir(), m.path());

  // The map has no defined order, so the names are sorted. "extra" is absent because its file name
  // lacks the "model-" prefix.
  std::vector<std::string> names;
  for (const auto& [name, a] : w) names.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dup", "language_model.model.embed_tokens.weight",
                                             "model.language_model.embed_tokens.weight",
                                             "model.layers.0.linear_attn.conv1d.weight",
                                             "model.layers.0.linear_attn.other.conv1d.weight",
                                             "model.layers.1.mlp.up_proj.weight", "mtp.fc.weight",
                                             "mtp.layers.0.input_layernorm.weight",
                                             "mtp.layers.0.q_norm.weight", "mtp.norm.weight"}));
  EXPECT_EQ(values(w.at("dup")), std::vector<float>{1});  // the shard that sorts first wins
  const mx::array& conv = w.at("model.layers.0.linear_attn.conv1d.weight");
  EXPECT_EQ(conv.shape(), (mx::Shape{8, 4, 1}));
  // Moving an axis of length 1 leaves the element order alone, so the values still count up from
  // 0.
  EXPECT_EQ(values(conv), values(iota({8, 4, 1})));
  EXPECT_EQ(w.at("model.layers.0.linear_attn.other.conv1d.weight").shape(), (mx::Shape{8, 4, 1}));
  // Equal ids show that the alias is the same array and not a second copy.
  EXPECT_EQ(w.at("language_model.model.embed_tokens.weight").id(),
            w.at("model.language_model.embed_tokens.weight").id());
  // Stored as 0 to 3; the shift adds 1 to each.
  EXPECT_EQ(values(w.at("mtp.norm.weight")), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(w.at("mtp.layers.0.input_layernorm.weight").dtype(), mx::bfloat16);
  EXPECT_EQ(values(w.at("mtp.layers.0.input_layernorm.weight")), (std::vector<float>{1, 2}));
  EXPECT_EQ(values(w.at("mtp.layers.0.q_norm.weight")), (std::vector<float>{0, 1}));  // rank 2
  // Rank 1 but not a norm name, so it is left as stored.
  EXPECT_EQ(values(w.at("mtp.fc.weight")), (std::vector<float>{0, 1}));
}

TEST(WeightLoading, SidecarSwitchesAndPreAppliedShift) {
  TinyModel m;
  Env root("QETA_MTP_SIDECAR_DIR", m.sidecars.path().c_str());
  // This metadata marks the norms as already shifted, which the last part of the test relies on.
  m.add_sidecar({{"norm_shift", "applied"}});
  {
    Env mtp("QETA_MTP", nullptr);
    CaptureStderr();
    EXPECT_EQ(load_weights(m.path()).count("mtp.fc.weight"), 0u);
    GetCapturedStderr();
  }
  {
    Env mtp("QETA_MTP", "1");
    // An empty value is enough to switch the sidecar off, even with QETA_MTP set.
    Env no("QETA_NO_MTP", "");
    CaptureStderr();
    EXPECT_EQ(load_weights(m.path()).count("mtp.fc.weight"), 0u);
    GetCapturedStderr();
  }
  Env mtp("QETA_MTP", "1");
  Env no("QETA_NO_MTP", nullptr);
  CaptureStderr();
  WeightMap w = load_weights(m.path());
  EXPECT_NE(GetCapturedStderr().find("(5 tensors, norm_shift=pre-applied)\n"), std::string::npos);
  // The stored values come back without the extra 1.
  EXPECT_EQ(values(w.at("mtp.norm.weight")), (std::vector<float>{0, 1, 2, 3}));
}

TEST(WeightLoading, SingleFileAndFallbacks) {
  testkit::TempDir d;
  const std::string dir = d.path().string();
  mx::save_safetensors(dir + "/model.safetensors", {{"a", iota({2})}});
  CaptureStderr();
  EXPECT_EQ(load_weights(dir).size(), 1u);
  EXPECT_EQ(GetCapturedStderr(), "");  // no shard line, no progress
  // The index without any "model-" shard falls back to model.safetensors.
  testkit::write_file(d.path() / "model.safetensors.index.json", "{}");
  // Sits beside the index but lacks the "model-" prefix, so it must not count as a shard.
  mx::save_safetensors(dir + "/other.safetensors", {{"b", iota({2})}});
  EXPECT_EQ(load_weights(dir).count("a"), 1u);
  // A shard without the index is not looked for.
  testkit::TempDir e;
  mx::save_safetensors(e.path().string() + "/model-00001-of-00002.safetensors", {{"a", iota({1})}});
  // Without an index the loader goes straight to model.safetensors, which this directory does not
  // have.
  EXPECT_THROW(load_weights(e.path().string()), std::runtime_error);
}

TEST(WeightLoading, CtrlCBeforeTheFirstShard) {
  TinyModel m;
  // Must come before the raise: the default action for SIGINT ends the process.
  install_load_cancel_handler();
  std::raise(SIGINT);
  CaptureStderr();
  try {
    load_weights(m.path());
    ADD_FAILURE() << "loaded despite Ctrl+C";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "load cancelled by user (Ctrl+C)");
  }
  // The line with the shard count may still be printed; what must be missing is a progress bar.
  EXPECT_EQ(GetCapturedStderr().find("\r  ["), std::string::npos);  // no shard was read
  restore_default_signal_handler();
  // The flag outlives the test, and a later sharded load in this process would throw at its first
  // shard.
  g_load_cancelled = false;
}

// Sizes on either side of the batch limit of 64: 63 prints no intermediate line, while 64 and 65
// print one after the first full batch.
TEST(WeightLoading, PreloadBatches) {
  struct Case {
    int entries;
    std::string progress;
  } cases[] = {
      {63, ""}, {64, "\r  materializing: 64/64 tensors"}, {65, "\r  materializing: 64/65 tensors"}};
  for (const auto& c : cases) {
    WeightMap w;
    for (int i = 0; i < c.entries; ++i) w.emplace("t" + std::to_string(i), iota({2}));
    CaptureStderr();
    preload_weights(w);
    const std::string err = GetCapturedStderr();
    const std::string head = "Materializing " + std::to_string(c.entries) + " tensors...\n";
    EXPECT_EQ(err.substr(0, head.size() + c.progress.size()), head + c.progress);
    const std::string tail = "\r  materialized " + std::to_string(c.entries) + "/" +
                             std::to_string(c.entries) + " tensors in ";
    const size_t at = err.rfind(tail);
    ASSERT_NE(at, std::string::npos) << err;
    const std::string secs = err.substr(at + tail.size());
    // The time varies, so only its form is checked; the shortest, "0.0s" and a newline, has 5
    // characters.
    EXPECT_TRUE(secs.size() >= 5 && secs.find('.') != std::string::npos &&
                secs.compare(secs.size() - 2, 2, "s\n") == 0)
        << err;
    for (const auto& [n, a] : w) EXPECT_TRUE(a.is_available());
  }
  // Setting the variable, even to nothing, turns the pass off.
  Env off("QETA_NO_PRELOAD", "");
  // The cast is a pending operation, so the array stays unavailable unless something evaluates it.
  WeightMap w{{"x", mx::astype(iota({1}), mx::float16)}};
  CaptureStderr();
  preload_weights(w);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_FALSE(w.at("x").is_available());
}

}  // namespace
}  // namespace quon
