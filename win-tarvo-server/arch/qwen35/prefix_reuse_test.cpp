// Prefix reuse across requests: the settings, the snapshot root and its checks, the split
// boundary, and restoring a published prefix on the tiny f32 checkpoint of
// testdata/make_qwen35_checkpoint.py, bit for bit against a cold run of the same prompt.
#include "win-tarvo-server/arch/qwen35/prefix_reuse.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/kvcache/block_keys.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"

namespace quon::qwen35 {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// ---- settings and the split boundary -------------------------------------------------------

struct EnvRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;  // null value: unset
  std::function<std::string()> observe;
  std::string want;
};

const char* const kRootVars[] = {"QETA_SESSION_DIR", "QETA_XMEM_DIR", "TMPDIR"};

std::vector<EnvRow> env_rows() {
  auto on = [] { return std::string(reuse_env_on() ? "on" : "off"); };
  auto block = [] { return std::to_string(reuse_block_from_env()); };
  auto root = [] { return gdn_snap_root(); };
  std::vector<EnvRow> rows = {
      {"reuse unset", {{"QETA_KV_REUSE", nullptr}}, on, "off"},
      {"reuse empty", {{"QETA_KV_REUSE", ""}}, on, "off"},
      {"reuse Off", {{"QETA_KV_REUSE", "Off"}}, on, "off"},
      {"reuse FALSE", {{"QETA_KV_REUSE", "FALSE"}}, on, "off"},
      {"reuse 0", {{"QETA_KV_REUSE", "0"}}, on, "off"},
      {"reuse No", {{"QETA_KV_REUSE", "No"}}, on, "off"},
      {"reuse yes", {{"QETA_KV_REUSE", "yes"}}, on, "on"},
      {"reuse 2", {{"QETA_KV_REUSE", "2"}}, on, "on"},
      {"reuse 00", {{"QETA_KV_REUSE", "00"}}, on, "on"},
      {"block unset", {{"QETA_KV_BLOCK", nullptr}}, block, "256"},
      {"block empty", {{"QETA_KV_BLOCK", ""}}, block, "256"},
      {"block 0", {{"QETA_KV_BLOCK", "0"}}, block, "256"},
      {"block -3", {{"QETA_KV_BLOCK", "-3"}}, block, "256"},
      {"block abc", {{"QETA_KV_BLOCK", "abc"}}, block, "256"},
      {"block 64", {{"QETA_KV_BLOCK", "64"}}, block, "64"},
      {"block blanks, sign and tail", {{"QETA_KV_BLOCK", "  +16tok"}}, block, "16"},
      {"root from the session dir", {{"QETA_SESSION_DIR", "/s"}, {"QETA_XMEM_DIR", "/x"}}, root,
       "/s/kv-reuse"},
      {"root from the xmem dir", {{"QETA_SESSION_DIR", ""}, {"QETA_XMEM_DIR", "/x"}}, root,
       "/x/session/kv-reuse"},
      {"root in TMPDIR with its slash", {{"TMPDIR", "/var/tmp/"}}, root,
       "/var/tmp/qeta-kv-reuse"},
      {"root in TMPDIR without one", {{"TMPDIR", "/tmp"}}, root, "/tmp/qeta-kv-reuse"},
      {"root default", {{"TMPDIR", ""}}, root, "/tmp/qeta-kv-reuse"},
  };
  return rows;
}

TEST(PrefixReuseRules, SettingsAndRoot) {
  for (const EnvRow& row : env_rows()) {
    std::vector<std::unique_ptr<ScopedEnv>> scope;
    // Root rows see only the variables they name.
    for (const char* v : kRootVars) scope.push_back(std::make_unique<ScopedEnv>(v, nullptr));
    for (const auto& [name, value] : row.env) {
      scope.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    EXPECT_EQ(row.observe(), row.want) << row.name;
  }
}

TEST(PrefixReuseRules, SplitBoundary) {
  struct Case {
    int n, b, want;
  };
  for (const Case& c : std::vector<Case>{{256, 256, 0},
                                         {257, 256, 256},
                                         {300, 256, 256},
                                         {512, 256, 256},
                                         {1000, 256, 768},
                                         {5, 256, 0},
                                         {40, 16, 32},
                                         {32, 16, 16},
                                         {2, 1, 1},
                                         {1, 1, 0},
                                         {10, 0, 0}}) {
    EXPECT_EQ(reuse_publish_boundary(c.n, c.b), c.want) << c.n << " / " << c.b;
  }
  EXPECT_EQ(boundary_name(0x1abull), "00000000000001ab");
  EXPECT_EQ(boundary_name(0xfedcba9876543210ull), "fedcba9876543210");
}

// The root is made private when it is made, and refused when a link, another user's, or
// writable by anyone else.
TEST(PrefixReuseRules, SnapshotRootChecks) {
  testkit::TempDir tmp("kv-reuse-root");
  const uint32_t me = ::geteuid();
  struct stat st {};

  const std::string fresh = (tmp.path() / "a/b/root").string();
  EXPECT_EQ(prepare_snap_root(fresh, me), "");
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(prepare_snap_root(fresh, me), "") << "an existing private root is kept";

  const std::string open = (tmp.path() / "open").string();
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_EQ(prepare_snap_root(open, me), "is writable by others");
  ::chmod(open.c_str(), 0775);
  EXPECT_EQ(prepare_snap_root(open, me), "is writable by others");
  ::chmod(open.c_str(), 0755);
  EXPECT_EQ(prepare_snap_root(open, me), "");

  const std::string link = (tmp.path() / "link").string();
  fs::create_directory_symlink(fresh, link);
  EXPECT_EQ(prepare_snap_root(link, me), "is a symbolic link");

  const std::string file = (tmp.path() / "file").string();
  testkit::write_file(file, "x");
  EXPECT_EQ(prepare_snap_root(file, me), "is not a directory");

  EXPECT_EQ(prepare_snap_root(fresh, me + 1), "belongs to uid " + std::to_string(me));
}

// ---- restoring and publishing on the tiny checkpoint ----------------------------------------

bool have_numpy() {
  static const bool have = std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0;
  return have;
}

struct Model {
  fs::path dir;
  ModelConfig config;
  WeightMap weights;
};

const Model& f32_model() {
  static testkit::TempDir tmp("qwen35-reuse");
  static std::unique_ptr<Model> m;
  if (!m) {
    auto made = std::make_unique<Model>();
    made->dir = tmp.path() / "f32";
    const fs::path gen =
        testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
    const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " f32 " +
                            testkit::shell_quote(made->dir.string()) + " --no-expected";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
    made->config = load_config(made->dir.string());
    made->weights = load_weights(made->dir.string());
    m = std::move(made);
  }
  return *m;
}

std::string bits(const mx::array& a) {
  mx::array c = mx::contiguous(a);
  c.eval();
  std::string s = std::string(mx::dtype_name(c.dtype())) + "[";
  for (int d : c.shape()) s += std::to_string(d) + ",";
  return s + "]" + std::string(c.data<char>(), c.nbytes());
}

std::vector<std::string> cache_bits(const std::vector<LayerCache>& caches) {
  std::vector<std::string> out;
  for (const LayerCache& c : caches) {
    for (const auto* f : {&c.conv_state, &c.recurrent_state, &c.keys, &c.values}) {
      out.push_back(f->has_value() ? bits(**f) : "-");
    }
  }
  return out;
}

mx::array tokens(const std::vector<int32_t>& ids) {
  return mx::array(ids, {static_cast<int>(ids.size())}, mx::int32);
}

std::vector<int32_t> prompt(int n, int32_t seed) {
  std::vector<int32_t> ids;
  for (int i = 0; i < n; ++i) ids.push_back((seed + 37 * i + (i * i) % 11) % 384);
  return ids;
}

// The single-sequence forward stands in for a row: state `s` is made active, `ids` run on it.
mx::array run_on(SeqState& s, const Model& m, const std::vector<int32_t>& ids) {
  SeqState& active = active_seq_state();
  active = std::move(s);
  arch_reset_flag() = false;
  mx::array logits = forward(tokens(ids), m.weights, m.config);
  logits.eval();
  s = std::move(active);
  active = SeqState{};
  return logits;
}

class PrefixReuseStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_numpy()) GTEST_SKIP() << "/usr/bin/python3 with numpy not found";
    arch_active_seq() = 77;
    arch_all_logits_flag() = false;
    arch_draft_exit_layer() = -1;
  }
  void TearDown() override { arch_active_seq() = 0; }

  // Runs `ids` from nothing and publishes the state after them as sequence `seq`.
  SeqState publish(PagingHome& home, uint64_t seq, const std::vector<int32_t>& ids) {
    SeqState s;
    run_on(s, f32_model(), ids);
    store_prefill(home, seq, s.caches, ids, f32_model().config);
    return s;
  }

  testkit::TempDir tmp_{"kv-reuse-store"};
};

// A published 32-token prefix restores the keys, values, windows and states bit for bit, and the
// rest of the prompt then gives the logits of a cold run; the chunk that ends at n never
// qualifies.
TEST_F(PrefixReuseStore, RestoresThePublishedPrefixBitwise) {
  const Model& m = f32_model();
  PagingHome home(m.config, 64, (tmp_.path() / "snap").string(), 16);
  const std::vector<int32_t> ids = prompt(40, 5);
  const std::vector<int32_t> head(ids.begin(), ids.begin() + 32);

  SeqState cold;
  const std::string want = bits(run_on(cold, m, ids));
  const SeqState at32 = publish(home, 1, head);
  EXPECT_EQ(home.published.size(), 1u);
  EXPECT_TRUE(fs::exists(home.snapshots.path_for(
      boundary_name(chunk_hash_keys(head, 16, 0).back().key), 32)));

  SeqState s;
  EXPECT_EQ(try_prefix_skip(home, s.caches, s.offset, ids, m.config), 32);
  EXPECT_EQ(s.offset, 32);
  EXPECT_EQ(cache_bits(s.caches), cache_bits(at32.caches));
  const std::string got = bits(run_on(s, m, {ids.begin() + 32, ids.end()}));
  EXPECT_EQ(got, want);
  EXPECT_EQ(cache_bits(s.caches), cache_bits(cold.caches));

  SeqState same;
  EXPECT_EQ(try_prefix_skip(home, same.caches, same.offset, head, m.config), 0)
      << "a prompt of exactly the boundary restores nothing";
  const std::vector<int32_t> other = prompt(40, 6);
  EXPECT_EQ(try_prefix_skip(home, same.caches, same.offset, other, m.config), 0);
  EXPECT_EQ(try_prefix_skip(home, same.caches, same.offset, {ids[0]}, m.config), 0);
}

// Publishing needs a whole number of blocks; a deleted snapshot falls back to the next shorter
// boundary, and without any only nothing is restored.
TEST_F(PrefixReuseStore, DeletedSnapshotFallsBackToAShorterBoundary) {
  const Model& m = f32_model();
  PagingHome home(m.config, 64, (tmp_.path() / "snap").string(), 16);
  const std::vector<int32_t> ids = prompt(40, 9);
  publish(home, 1, {ids.begin(), ids.begin() + 20});
  EXPECT_TRUE(home.published.empty()) << "20 tokens are not whole blocks";
  publish(home, 1, {ids.begin(), ids.begin() + 16});
  publish(home, 2, {ids.begin(), ids.begin() + 32});
  ASSERT_EQ(home.published.size(), 2u);

  auto file = [&](int n) {
    const std::vector<int32_t> head(ids.begin(), ids.begin() + n);
    return home.snapshots.path_for(boundary_name(chunk_hash_keys(head, 16, 0).back().key), n);
  };
  ASSERT_TRUE(fs::remove(file(32)));
  SeqState s;
  EXPECT_EQ(try_prefix_skip(home, s.caches, s.offset, ids, m.config), 16);
  SeqState cold;
  const std::string want = bits(run_on(cold, m, ids));
  EXPECT_EQ(bits(run_on(s, m, {ids.begin() + 16, ids.end()})), want);

  ASSERT_TRUE(fs::remove(file(16)));
  SeqState none;
  EXPECT_EQ(try_prefix_skip(home, none.caches, none.offset, ids, m.config), 0);
  EXPECT_EQ(none.offset, 0);
  EXPECT_TRUE(none.caches.empty());
}

// A sequence holds its pages until it is released; released pages stay usable until newer
// sequences need their blocks, and a boundary whose pages are gone restores nothing although its
// snapshot is still there.
TEST_F(PrefixReuseStore, ReleasedPagesServeUntilEvicted) {
  const Model& m = f32_model();
  // One full-attention layer: two blocks of 16 are exactly the 32-token prefix.
  PagingHome home(m.config, 2, (tmp_.path() / "snap").string(), 16);
  const std::vector<int32_t> a = prompt(40, 1), b = prompt(40, 2);
  publish(home, 1, {a.begin(), a.begin() + 32});
  publish(home, 2, {b.begin(), b.begin() + 32});  // no free block: held outside the pool
  SeqState s;
  EXPECT_EQ(try_prefix_skip(home, s.caches, s.offset, a, m.config), 32) << "held by sequence 1";

  home.arena.release(1, home.layers);
  SeqState again;
  EXPECT_EQ(try_prefix_skip(home, again.caches, again.offset, a, m.config), 32)
      << "released but not yet evicted";
  publish(home, 3, {b.begin(), b.begin() + 32});  // takes the released blocks
  SeqState gone;
  EXPECT_EQ(try_prefix_skip(home, gone.caches, gone.offset, a, m.config), 0);
  EXPECT_EQ(gone.offset, 0);
}

}  // namespace
}  // namespace quon::qwen35
