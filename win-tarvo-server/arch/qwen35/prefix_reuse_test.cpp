// Prefix reuse across requests: the settings, the snapshot root and its checks, the split
// boundary, and restoring a published prefix on the tiny f32 checkpoint of
// testdata/make_qwen35_checkpoint.py, bit for bit against a cold run of the same prompt.
#include "win-tarvo-server/arch/qwen35/prefix_reuse.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen35/batch_forward.h"
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/kvcache/block_keys.h"
#include "win-tarvo-server/kvcache/cache_telemetry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/prepare_weights.h"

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
      {"root from the session dir",
       {{"QETA_SESSION_DIR", "/s"}, {"QETA_XMEM_DIR", "/x"}},
       root,
       "/s/kv-reuse"},
      {"root from the xmem dir",
       {{"QETA_SESSION_DIR", ""}, {"QETA_XMEM_DIR", "/x"}},
       root,
       "/x/session/kv-reuse"},
      {"root in TMPDIR with its slash", {{"TMPDIR", "/var/tmp/"}}, root, "/var/tmp/qeta-kv-reuse"},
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
  EXPECT_TRUE(fs::exists(
      home.snapshots.path_for(boundary_name(chunk_hash_keys(head, 16, 0).back().key), 32)));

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

// ---- through the batched forward, one process per scenario ---------------------------------
// The switch, the root and the start-up line are fixed per process, so each scenario runs in a
// child of its own with its environment; its standard error goes to a file so the start-up line
// can be counted, and what it found wrong comes back as the child's message.

using Env = std::vector<std::pair<const char*, const char*>>;

struct Child {
  fs::path dir;       // private scratch directory of the scenario
  fs::path log;       // the scenario's standard error
  std::string fails;  // one line per failed expectation

  void expect(bool ok, const std::string& what) {
    if (!ok) fails += what + "\n";
  }
  std::string log_text() {
    std::fflush(stderr);
    return testkit::read_file(log);
  }
  // Lines of the feature's start-up note in the log.
  std::vector<std::string> reuse_lines() {
    std::vector<std::string> out;
    const std::string text = log_text();
    size_t at = 0;
    while ((at = text.find("[mlx-tarvo] prefix-reuse:", at)) != std::string::npos) {
      const size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end;
    }
    return out;
  }
};

// In the child: the environment ("@x" is x inside the scenario's scratch directory), the
// scenario with standard error in its log, then the exit code and the failures.
std::string child_run(const Env& env, const std::function<void(Child&)>& scenario) {
  testkit::TempDir tmp("kv-reuse-flow");
  Child c{tmp.path(), tmp.path() / "stderr", ""};
  for (const char* v :
       {"QETA_KV_REUSE", "QETA_KV_BLOCK", "QETA_SESSION_DIR", "QETA_XMEM_DIR", "QETA_KV_TIER"}) {
    ::unsetenv(v);
  }
  for (const auto& [name, value] : env) {
    const std::string v(value);
    ::setenv(name, v.starts_with("@") ? (tmp.path() / v.substr(1)).c_str() : v.c_str(), 1);
  }
  f32_model();
  const int saved = ::dup(2);
  const int fd = ::open(c.log.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ::dup2(fd, 2);
  try {
    scenario(c);
  } catch (const std::exception& e) {
    c.fails += std::string("threw: ") + e.what() + "\n";
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  return c.fails;
}

[[noreturn]] void child_main(const Env& env, const std::function<void(Child&)>& scenario) {
  const std::string fails = child_run(env, scenario);
  std::fprintf(stderr, "%s", fails.c_str());
  std::exit(fails.empty() ? 0 : 1);
}

void run_child(const Env& env, const std::function<void(Child&)>& scenario) {
  if (!have_numpy()) GTEST_SKIP() << "/usr/bin/python3 with numpy not found";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(child_main(env, scenario), testing::ExitedWithCode(0), "");
}

Qwen35RowState& as_row(const std::shared_ptr<ArchRowState>& r) {
  return static_cast<Qwen35RowState&>(*r);
}

// One batched call for the rows, each with its own ids (all of one length).
std::string call(const std::vector<std::shared_ptr<ArchRowState>>& rows,
                 const std::vector<std::vector<int32_t>>& ids) {
  std::vector<mx::array> t;
  std::vector<ArchRowState*> r;
  for (size_t i = 0; i < rows.size(); ++i) {
    t.push_back(tokens(ids[i]));
    r.push_back(rows[i].get());
  }
  return bits(batch_forward(t, r, f32_model().weights, f32_model().config));
}

// A cold single-row prefill of `ids` as the batched forward runs one with reuse off, then the
// decode steps; the logits of each call.
std::vector<std::string> cold(const std::vector<int32_t>& ids,
                              const std::vector<int32_t>& decode = {}) {
  RowCaches caches(1);
  std::vector<int32_t> offsets{0};
  const Model& m = f32_model();
  std::vector<std::string> out{
      bits(forward_batch({tokens(ids)}, caches, offsets, m.weights, m.config, nullptr))};
  for (int32_t id : decode) {
    out.push_back(
        bits(forward_batch({tokens({id})}, caches, offsets, m.weights, m.config, nullptr)));
  }
  return out;
}

std::string telemetry(const ArchRowState& r) {
  const RequestCacheTelemetry& t = r.telemetry;
  if (!t.filled) return "unfilled";
  return "hit " + std::to_string(t.hit_chunks) + " miss " + std::to_string(t.miss_chunks) +
         " skipped " + std::to_string(t.prefill_tokens_skipped) + " tier " + t.tier + " bytes " +
         std::to_string(t.bytes);
}

// Boundaries whose snapshot files were written since `since` saves, in saving order.
std::vector<int> saved_since(size_t since) {
  std::vector<int> out;
  const PagingHome* home = paging_home_if_built();
  if (home == nullptr) return out;
  const std::vector<std::string> w = home->snapshots.written();
  for (size_t i = since; i < w.size(); ++i) out.push_back(std::stoi(fs::path(w[i]).stem()));
  return out;
}

size_t saves() {
  const PagingHome* home = paging_home_if_built();
  return home == nullptr ? 0 : home->snapshots.written().size();
}

std::string ints(const std::vector<int>& v) {
  std::string s;
  for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return "{" + s + "}";
}

template <class T>
std::vector<T> head_of(const std::vector<T>& v, size_t n) {
  return {v.begin(), v.begin() + static_cast<long>(n)};
}

// The block-256 rows: who enters the path, what a prefill publishes, what it restores, and the
// telemetry it leaves.
TEST(PrefixReuseFlowDeathTest, RowsAtTheDefaultBlock) {
  run_child({{"QETA_KV_REUSE", "1"}, {"QETA_SESSION_DIR", "@session"}}, [](Child& c) {
    auto fresh = [] { return new_row_state(); };
    int32_t seed = 100;

    {  // 5 tokens: the path runs and accounts, but splits and publishes nothing
      auto r = fresh();
      const std::vector<int32_t> ids = prompt(5, seed++);
      const std::string got = call({r}, {ids});
      c.expect(got == cold(ids)[0], "5 tokens: logits");
      c.expect(telemetry(*r) == "hit 0 miss 1 skipped 0 tier none bytes 0",
               "5 tokens: " + telemetry(*r));
      c.expect(as_row(r).prefix_done && as_row(r).offset == 5, "5 tokens: row");
      c.expect(saves() == 0, "5 tokens: published");
    }
    {  // one token: not entered, neither on the prompt nor on the decode step after it
      auto r = fresh();
      const std::vector<int32_t> ids = prompt(2, seed++);
      call({r}, {{ids[0]}});
      c.expect(!r->telemetry.filled && !as_row(r).prefix_done, "one token: entered");
      const std::string step = call({r}, {{ids[1]}});
      c.expect(step == cold({ids[0]}, {ids[1]})[1], "one token: decode logits");
      c.expect(!r->telemetry.filled && !as_row(r).prefix_done && as_row(r).offset == 2,
               "one token: decode step entered");
    }
    {  // two rows, and a row already through the path: not entered
      auto a = fresh(), b = fresh(), done = fresh();
      as_row(done).prefix_done = true;
      const std::vector<int32_t> x = prompt(300, seed++), y = prompt(300, seed++);
      call({a, b}, {x, y});
      c.expect(!a->telemetry.filled && !b->telemetry.filled, "two rows: accounted");
      c.expect(!as_row(a).prefix_done && !as_row(b).prefix_done, "two rows: marked done");
      const std::string got = call({done}, {x});
      c.expect(got == cold(x)[0], "done row: logits");
      c.expect(!done->telemetry.filled, "done row: accounted");
      c.expect(saves() == 0, "two rows or done row: published " + ints(saved_since(0)));
    }
    // Boundaries a first prefill publishes.
    for (const auto& [n, want] : std::vector<std::pair<int, std::vector<int>>>{
             {255, {}}, {256, {256}}, {257, {256}}, {512, {256, 512}}, {1000, {768}}}) {
      auto r = fresh();
      const std::vector<int32_t> ids = prompt(n, seed++);
      const size_t before = saves();
      const std::string got = call({r}, {ids});
      const std::string tag = "n = " + std::to_string(n) + ": ";
      c.expect(saved_since(before) == want, tag + "published " + ints(saved_since(before)));
      c.expect(got == cold(ids)[0], tag + "logits");
      c.expect(as_row(r).offset == n, tag + "offset");
    }
    {  // 300 tokens, then 257 and 300 sharing their first 256, then exactly those 256
      const std::vector<int32_t> first = prompt(300, seed++);
      auto r1 = fresh();
      size_t before = saves();
      call({r1}, {first});
      c.expect(saved_since(before) == std::vector<int>{256}, "300: published");
      c.expect(telemetry(*r1) == "hit 0 miss 2 skipped 0 tier none bytes 0",
               "300: " + telemetry(*r1));
      for (int n : {257, 300}) {
        std::vector<int32_t> second = head_of(first, 256);
        for (int i = 256; i < n; ++i) second.push_back((first[static_cast<size_t>(i)] + 1) % 384);
        auto r2 = fresh();
        before = saves();
        const std::string got = call({r2}, {second});
        const std::string tag = "second of " + std::to_string(n) + ": ";
        c.expect(telemetry(*r2) == "hit 1 miss 1 skipped 256 tier gpu bytes 0",
                 tag + telemetry(*r2));
        c.expect(got == cold(second)[0], tag + "logits");
        c.expect(saved_since(before).empty(), tag + "published " + ints(saved_since(before)));
        c.expect(as_row(r2).offset == n && as_row(r2).prefix_done, tag + "row");
      }
      auto r3 = fresh();
      before = saves();
      const std::vector<int32_t> exact = head_of(first, 256);
      const std::string got = call({r3}, {exact});
      c.expect(telemetry(*r3) == "hit 0 miss 1 skipped 0 tier none bytes 0",
               "exactly 256: " + telemetry(*r3));
      c.expect(saved_since(before) == std::vector<int>{256}, "exactly 256: published again");
      c.expect(got == cold(exact)[0], "exactly 256: logits");
    }
    const std::vector<std::string> lines = c.reuse_lines();
    c.expect(
        lines.size() == 1 && lines[0] == "[mlx-tarvo] prefix-reuse: ON block=256 snap=" +
                                             (c.dir / "session/kv-reuse").string(),
        "start-up lines: " + std::to_string(lines.size()) + (lines.empty() ? "" : " " + lines[0]));
  });
}

// Block 16: a 40-token prompt publishes 32 and a prompt sharing those 32 restores them, with
// the logits, caches and decode steps of a cold run; a deleted snapshot falls back to a shorter
// boundary; rows that ended give their pages back; a model load starts from nothing, under
// the new checkpoint's own directory.
TEST(PrefixReuseFlowDeathTest, RestoreFallbackReleaseAndReload) {
  run_child(
      {{"QETA_KV_REUSE", "1"}, {"QETA_KV_BLOCK", "16"}, {"QETA_SESSION_DIR", "@s"}}, [](Child& c) {
        const Model& m = f32_model();
        set_loaded_model_dir(m.dir.string());
        const std::vector<int32_t> p = prompt(40, 3);
        std::vector<int32_t> q = head_of(p, 32);
        for (int i = 0; i < 13; ++i) q.push_back((200 + 7 * i) % 384);

        auto r1 = new_row_state();
        const std::string got1 = call({r1}, {p});
        c.expect(got1 == cold(p)[0], "first: logits");
        c.expect(saved_since(0) == std::vector<int>{32},
                 "first: published " + ints(saved_since(0)));
        c.expect(telemetry(*r1) == "hit 0 miss 3 skipped 0 tier none bytes 0",
                 "first: " + telemetry(*r1));
        PagingHome* home = paging_home_if_built();
        if (home == nullptr) {
          c.expect(false, "no home");
          return;
        }
        c.expect(home->block == 16, "block " + std::to_string(home->block));
        c.expect(home->snapshots.root() ==
                     (c.dir / "s/kv-reuse" / kv_arena_model_identity(m.dir.string())).string(),
                 "snapshot directory " + home->snapshots.root());

        auto r2 = new_row_state();
        const std::vector<std::string> want = cold(q, {5, 250});
        c.expect(call({r2}, {q}) == want[0], "second: logits");
        c.expect(telemetry(*r2) == "hit 2 miss 1 skipped 32 tier gpu bytes 0",
                 "second: " + telemetry(*r2));
        c.expect(as_row(r2).offset == 45 && as_row(r2).token_ids == q, "second: row");
        // What the reply's usage and the request's STAT line report from the row's record.
        c.expect(cache_telemetry_json(r2->telemetry) ==
                     R"({"hit_chunks":2,"miss_chunks":1,"tier":"gpu","bytes":0,)"
                     R"("prefill_tokens_skipped":32})",
                 "second: usage " + cache_telemetry_json(r2->telemetry));
        CacheTelemetryHub::instance().turn(r2->telemetry);
        c.expect(c.log_text().find("[mlx-tarvo] STAT cache: hit=2 miss=1 tier=gpu bytes=0 "
                                   "skipped=32 |") != std::string::npos,
                 "second: no STAT line");
        c.expect(call({r2}, {{5}}) == want[1] && call({r2}, {{250}}) == want[2],
                 "second: decode logits");
        c.expect(telemetry(*r2) == "hit 2 miss 1 skipped 32 tier gpu bytes 0",
                 "second: decode steps changed the telemetry");
        {
          RowCaches caches(1);
          std::vector<int32_t> offsets{0};
          forward_batch({tokens(q)}, caches, offsets, m.weights, m.config, nullptr);
          forward_batch({tokens({5})}, caches, offsets, m.weights, m.config, nullptr);
          forward_batch({tokens({250})}, caches, offsets, m.weights, m.config, nullptr);
          c.expect(cache_bits(caches[0]) == cache_bits(as_row(r2).caches), "second: caches");
        }

        // 17 tokens publish 16; without the 32 file the 45-token prompt falls back to 16.
        auto r3 = new_row_state();
        call({r3}, {head_of(p, 17)});
        const std::vector<int32_t> head32 = head_of(p, 32);
        fs::remove(
            home->snapshots.path_for(boundary_name(chunk_hash_keys(head32, 16, 0).back().key), 32));
        auto r4 = new_row_state();
        c.expect(call({r4}, {q}) == want[0], "fallback: logits");
        c.expect(telemetry(*r4) == "hit 1 miss 2 skipped 16 tier gpu bytes 0",
                 "fallback: " + telemetry(*r4));

        // Ended rows give their pages back at the next batched call; live rows keep theirs.
        const uint64_t held = home->arena.pool().referenced_blocks();
        // r1 holds the two blocks of the 32 tokens, r3 the first of them.
        c.expect(held == 2, "held " + std::to_string(held));
        r1.reset();
        r2.reset();
        c.expect(home->arena.pool().referenced_blocks() == held, "released off the model thread");
        auto r5 = new_row_state();
        call({r5}, {prompt(3, 50)});
        const uint64_t kept = home->arena.pool().referenced_blocks();
        c.expect(kept == 1, "after release: " + std::to_string(kept) + " blocks held");
        r3.reset();
        r4.reset();
        call({r5}, {{7}});
        c.expect(home->arena.pool().referenced_blocks() == 0, "after the last row ended");

        // A model load drops the home: nothing published is restored afterwards, and the next
        // checkpoint's files go to a directory of its own.
        ModelLoadState load;
        load.config.arch = "NoSuchArchitecture";
        bool threw = false;
        try {
          prepare_model_weights(load);
        } catch (const std::exception&) {
          threw = true;  // the hooks have run by the time the architecture is refused
        }
        c.expect(threw, "the load did not stop at the architecture");
        c.expect(paging_home_if_built() == nullptr && !kv_reuse_arena_exists(),
                 "home or arena outlived the load");
        const fs::path other = c.dir / "other-checkpoint";
        fs::create_directories(other);
        testkit::write_file(other / "config.json", "{}");
        set_loaded_model_dir(other.string());
        auto r6 = new_row_state();
        c.expect(call({r6}, {q}) == want[0], "after reload: logits");
        c.expect(telemetry(*r6) == "hit 0 miss 3 skipped 0 tier none bytes 0",
                 "after reload: " + telemetry(*r6));
        home = paging_home_if_built();
        c.expect(home != nullptr && home->published.size() == 1 &&
                     home->snapshots.root() ==
                         (c.dir / "s/kv-reuse" / kv_arena_model_identity(other.string())).string(),
                 "after reload: home");
        c.expect(kv_arena_model_identity(other.string()) != kv_arena_model_identity(m.dir.string()),
                 "identities");
        c.expect(
            c.reuse_lines() == std::vector<std::string>{"[mlx-tarvo] prefix-reuse: ON block=16 "
                                                        "snap=" +
                                                        (c.dir / "s/kv-reuse").string()},
            "start-up lines");
      });
}

// With the block at 1 a one-token prompt is still run once: its decode step does not enter
// the path.
TEST(PrefixReuseFlowDeathTest, OneTokenPromptAtBlockOne) {
  run_child({{"QETA_KV_REUSE", "on"}, {"QETA_KV_BLOCK", "1"}, {"QETA_SESSION_DIR", "@s"}},
            [](Child& c) {
              const std::vector<int32_t> ids = prompt(3, 11);
              const std::vector<std::string> want = cold({ids[0]}, {ids[1], ids[2]});
              auto r = new_row_state();
              c.expect(call({r}, {{ids[0]}}) == want[0], "prompt");
              c.expect(call({r}, {{ids[1]}}) == want[1], "first decode step");
              c.expect(call({r}, {{ids[2]}}) == want[2], "second decode step");
              c.expect(as_row(r).offset == 3 && !r->telemetry.filled && saves() == 0, "row");
            });
}

// Reuse off: null every time and the OFF line once; a first prefill is not accounted here.
TEST(PrefixReuseFlowDeathTest, OffPrintsItsLineOnce) {
  run_child({{"QETA_KV_REUSE", "Off"}, {"QETA_SESSION_DIR", "@s"}}, [](Child& c) {
    const Model& m = f32_model();
    c.expect(paging_home(m.config) == nullptr && paging_home(m.config) == nullptr, "home");
    auto r = new_row_state();
    const std::vector<int32_t> ids = prompt(300, 4);
    c.expect(call({r}, {ids}) == cold(ids)[0], "logits");
    c.expect(!r->telemetry.filled && !as_row(r).prefix_done, "row");
    c.expect(!fs::exists(c.dir / "s/kv-reuse"), "root made");
    c.expect(c.reuse_lines() ==
                 std::vector<std::string>{
                     "[mlx-tarvo] prefix-reuse: OFF — hit_chunks stay 0. Set QETA_KV_REUSE=1 (the "
                     "client's cross_request_prefix_reuse toggle) and restart. Skips need a full "
                     "block (default 256 tok) of shared prefix."},
             "lines");
  });
}

// A root writable by others, or another user's, keeps reuse off with one line naming it.
struct RootCase {
  const char* name;
  std::function<void(const fs::path&)> spoil;  // applied to the existing root
  std::string why;
};

class PrefixReuseRootDeathTest : public ::testing::TestWithParam<int> {};

const RootCase kRootCases[] = {
    {"world-writable", [](const fs::path& r) { ::chmod(r.c_str(), 0777); },
     "is writable by others"},
    {"another user's",
     [](const fs::path& r) {
       if (::chown(r.c_str(), 65534, 65534) != 0) std::perror("chown");
     },
     "belongs to uid 65534"},
};

TEST_P(PrefixReuseRootDeathTest, RefusedRootKeepsReuseOff) {
  const RootCase& rc = kRootCases[GetParam()];
  if (GetParam() == 1 && ::geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  run_child({{"QETA_KV_REUSE", "1"}, {"QETA_SESSION_DIR", "@s"}}, [&rc](Child& c) {
    const fs::path root = c.dir / "s/kv-reuse";
    fs::create_directories(root);
    ::chmod(root.c_str(), 0700);
    rc.spoil(root);
    const Model& m = f32_model();
    c.expect(paging_home(m.config) == nullptr && paging_home(m.config) == nullptr, "home");
    auto r = new_row_state();
    const std::vector<int32_t> ids = prompt(40, 8);
    c.expect(call({r}, {ids}) == cold(ids)[0], "logits");
    c.expect(!r->telemetry.filled, "accounted");
    c.expect(fs::is_empty(root), "wrote into the root");
    c.expect(c.reuse_lines() == std::vector<std::string>{"[mlx-tarvo] prefix-reuse: OFF — "
                                                         "snapshot root " +
                                                         root.string() + " " + rc.why},
             std::string(rc.name) + ": lines");
  });
}

INSTANTIATE_TEST_SUITE_P(PrefixReuse, PrefixReuseRootDeathTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == 0 ? "WorldWritable" : "Foreign");
                         });

// The block the home is built with, as its start-up line reports it.
class PrefixReuseBlockDeathTest
    : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(PrefixReuseBlockDeathTest, BlockSetting) {
  const auto [value, want] = GetParam();
  Env env{{"QETA_KV_REUSE", "1"}, {"QETA_SESSION_DIR", "@s"}};
  if (value != nullptr) env.emplace_back("QETA_KV_BLOCK", value);
  const std::string expect = want;
  run_child(env, [expect](Child& c) {
    const PagingHome* home = paging_home(f32_model().config);
    c.expect(home != nullptr && home->block == std::stoi(expect), "home block");
    c.expect(
        c.reuse_lines() == std::vector<std::string>{"[mlx-tarvo] prefix-reuse: ON block=" + expect +
                                                    " snap=" + (c.dir / "s/kv-reuse").string()},
        "line");
  });
}

INSTANTIATE_TEST_SUITE_P(PrefixReuse, PrefixReuseBlockDeathTest,
                         ::testing::Values(std::pair<const char*, const char*>{nullptr, "256"},
                                           std::pair<const char*, const char*>{"", "256"},
                                           std::pair<const char*, const char*>{"0", "256"},
                                           std::pair<const char*, const char*>{"-3", "256"},
                                           std::pair<const char*, const char*>{"abc", "256"},
                                           std::pair<const char*, const char*>{"64", "64"},
                                           std::pair<const char*, const char*>{"  +16tok", "16"}));

}  // namespace
}  // namespace quon::qwen35
