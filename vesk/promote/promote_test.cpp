// Promotion and rollback with no server listening: the gate, the frozen copies, the staged
// entry behind `active`, the history ring with its eviction to the trash, and rollback twice.
#include "vesk/promote/promote.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/status.h"
#include "vesk/raziduvo/unfinished.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops {
namespace {

namespace fs = std::filesystem;

// Gives each test its own staging root and cache under a temporary home, and a free port with
// autostart off, so that a promotion finds no server and its change waits for the next start.
class PromoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VESK_RAZIDUVO_ROOT", root_.c_str(), 1);
    ::setenv("VESK_RAZIDUVO_ENABLED", "1", 1);
    ::setenv("VESK_SSD_CACHE_ROOT", cache_.c_str(), 1);
    ::setenv("VESK_MLX_BACKEND", "mlx_tarvo", 1);
    ::setenv("VESK_MLX_PORT", std::to_string(testkit::free_port()).c_str(), 1);
    ::setenv("VESK_MLX_AUTOSTART", "0", 1);
    config::invalidate::invalidate();
  }
  // VESK_MLX_MODEL is not set in SetUp but bound by the code under test, so it has to be cleared
  // here or it would reach the next test in this process.
  void TearDown() override {
    for (const char* v :
         {"VESK_RAZIDUVO_ROOT", "VESK_RAZIDUVO_ENABLED", "VESK_SSD_CACHE_ROOT", "VESK_MLX_BACKEND",
          "VESK_MLX_PORT", "VESK_MLX_AUTOSTART", "VESK_MLX_MODEL"}) {
      ::unsetenv(v);
    }
    config::invalidate::invalidate();
  }
  // Writes a small candidate under 2_test, where promotion looks it up by name; the tag makes its
  // contents distinct.
  void candidate(const std::string& name, const std::string& tag) {
    testkit::write_file(root_ / "2_test" / name / "config.json", "{\"tag\":\"" + tag + "\"}");
    testkit::write_file(root_ / "2_test" / name / "model.safetensors", "weights-" + tag);
  }
  // `enabled` comes before the body because a top-level TOML key has to precede the first table
  // header, and the bodies open with tables.
  void scores(const std::string& body) {
    testkit::write_file(root_ / "raziduvo.toml", "enabled = true\n" + body);
  }
  // Has to stay the first member: root_ and cache_ are initialised from it, in declaration order.
  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
  fs::path cache_ = home_.path() / "cache";
};

// No [gate] table is written, so the minimum of 0.85 is the default. A score of 0.849 falls just
// short and is printed with three decimals, which keeps it apart from 0.850.
TEST_F(PromoteTest, GateTexts) {
  candidate("b", "B");
  std::ostringstream out;
  scores("[[candidates]]\nname = \"b\"\nscore = 0.849\n");
  EXPECT_EQ(promote::run_promote("b", out).error().message(),
            "candidate 'b' score 0.849 < gate.min_score 0.850 \u2014 not promoted");
  scores("[[candidates]]\nname = \"b\"\n");
  EXPECT_EQ(promote::run_promote("b", out).error().message(),
            "candidate 'b' has no recorded score \u2014 run scoring before promote "
            "(gate.min_score=0.85)");
  // "nope" has neither a folder nor a score, and the error is about the folder, so that check
  // comes before the gate.
  EXPECT_EQ(promote::run_promote("nope", out).error().message(),
            "candidate not found: " + (root_ / "2_test" / "nope").string());
  // The refused promotions have not created a slot.
  EXPECT_FALSE(fs::exists(root_ / "3_final" / "b"));
  EXPECT_EQ(rollback::run_rollback::run_rollback("b", out).error().message(),
            "no history to roll back to for slot 'b'");
}

// What promotions killed while copying leave (a half-written version folder, a staging copy in
// the cache) and a smoke test killed part-way: `status` reports them with their space, and the
// next promotion removes the copies and ends with one complete version more.
TEST_F(PromoteTest, KilledPromotionsLeftoversAreReportedThenRemoved) {
  candidate("b", "B");
  scores("[[candidates]]\nname = \"b\"\nscore = 0.9\n");
  std::ostringstream out;
  // One complete promotion first, so that v1 exists and the leftovers written below carry the name
  // of the next version, v2.
  ASSERT_TRUE(promote::run_promote("b", out));
  const fs::path weights = root_ / "3_final" / "b" / "weights";
  // Yields the pid of a process known to have ended: it is read while the child object holds it,
  // and wait() then reaps the process, which would otherwise remain as a zombie.
  auto gone = rt::Child::spawn(rt::Command{.argv = {"/bin/true"}});
  ASSERT_TRUE(gone);
  const auto dead = static_cast<std::uint32_t>(gone->pid());
  ASSERT_TRUE(gone->wait());
  // Each leftover is 1 << 20 = 1048576 bytes, so the two together are the "2 MB" that status
  // reports.
  testkit::write_file(weights / ".v2.partial" / "model.safetensors", std::string(1 << 20, 'x'));
  const fs::path staged = cache_ / ".staging" / ("v2-b.tmp-" + std::to_string(dead));
  testkit::write_file(staged / "model.safetensors", std::string(1 << 20, 'y'));
  // The recorded pid is the dead one, which is why status says the test ended before it finished.
  ASSERT_TRUE(unfinished::record({"test", "/c/cand", "/m/prior", dead}));

  std::ostringstream status;
  ASSERT_TRUE(status::run::run_status(status));
  EXPECT_NE(status.str().find("  pending:      test of /c/cand (pid " + std::to_string(dead) +
                              ", ended before it finished; `raziduvo resume` serves /m/prior "
                              "again)\n"),
            std::string::npos)
      << status.str();
  EXPECT_NE(status.str().find("  leftovers:    2 unfinished copies, 2 MB (removed by the next "
                              "promotion)\n"),
            std::string::npos)
      << status.str();
  // The record is cleared by the test itself, so the last check on "pending" says nothing about
  // what a promotion does with it.
  unfinished::clear();

  ASSERT_TRUE(promote::run_promote("b", out));
  // Directory order is unspecified, hence the sort. The listing includes dot names, so a surviving
  // .v2.partial would make the comparison fail.
  std::vector<std::string> versions;
  for (const auto& e : fs::directory_iterator(weights)) {
    versions.push_back(e.path().filename().string());
  }
  std::sort(versions.begin(), versions.end());
  // The new version is v2 and not v3: the partial folder did not use up a number.
  EXPECT_EQ(versions, (std::vector<std::string>{"v1", "v2"}));
  EXPECT_TRUE(fs::is_regular_file(weights / "v2" / "model.safetensors"));
  EXPECT_FALSE(fs::exists(staged));
  std::ostringstream after;
  ASSERT_TRUE(status::run::run_status(after));
  EXPECT_EQ(after.str().find("leftovers"), std::string::npos) << after.str();
  EXPECT_EQ(after.str().find("pending"), std::string::npos) << after.str();
}

TEST_F(PromoteTest, PromoteTwiceRollbackTwiceAndRing) {
  candidate("b", "B");
  // Two records share the name. The first, 0.85, is exactly the minimum and passes; the second,
  // 0.1, would be refused, so a successful promotion shows that the first one counts.
  scores(
      "[history]\nring_size = 2\n[[candidates]]\nname = \"b\"\nscore = 0.85\n"
      "[[candidates]]\nname = \"b\"\nscore = 0.1\n");
  const fs::path slot = root_ / "3_final" / "b";
  std::ostringstream out;
  auto first = promote::run_promote("b", out);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, slot / "active");
  EXPECT_EQ(out.str(), "raziduvo: promoted; takes effect on next mlx server start\n");
  EXPECT_TRUE(fs::is_regular_file(slot / "weights" / "v1" / "model.safetensors"));
  // `active` points at the staged entry in the cache, not at the frozen copy under weights; the
  // entry's name starts with the version.
  const fs::path entry1 = fs::read_symlink(slot / "active");
  EXPECT_EQ(entry1.parent_path(), cache_);
  EXPECT_EQ(entry1.filename().string().rfind("v1-", 0), 0u);
  // There was no `active` to rotate, so no ring has been created.
  EXPECT_FALSE(fs::exists(slot / "history"));
  EXPECT_EQ(save::load_file_fresh::load_file_fresh()->active_model, "b");
  // The variable holds the entry itself and not the `active` link, whose target changes with later
  // promotions.
  EXPECT_EQ(::getenv("VESK_MLX_MODEL"), entry1.string());

  auto second = promote::run_promote("b", out);
  ASSERT_TRUE(second);
  const fs::path entry2 = fs::read_symlink(slot / "active");
  EXPECT_EQ(entry2.filename().string().rfind("v2-", 0), 0u);
  // The second promotion moved the old `active` into the ring as v1, still pointing at the first
  // entry.
  EXPECT_EQ(fs::read_symlink(slot / "history" / "v1"), entry1);

  // Rollback twice: back to v1's entry, then to v2's again.
  ASSERT_TRUE(rollback::run_rollback::run_rollback("b", out));
  // The rollback took the newest link, v1, and rotated the second entry into the ring as v2. The
  // link it took stays in the ring.
  EXPECT_EQ(fs::read_symlink(slot / "active"), entry1);
  ASSERT_TRUE(rollback::run_rollback::run_rollback("b", out));
  // Now v2 was the newest, so the second entry is active again and the first went in as v3. That
  // made three links for a ring of two, and v1, the lowest, was evicted.
  EXPECT_EQ(fs::read_symlink(slot / "active"), entry2);
  // The ring holds two: v1 went to the trash, its frozen copy stays.
  EXPECT_FALSE(fs::exists(fs::symlink_status(slot / "history" / "v1")));
  EXPECT_TRUE(fs::is_symlink(slot / "history" / "v2"));
  EXPECT_TRUE(fs::is_symlink(slot / "history" / "v3"));
  EXPECT_TRUE(fs::is_directory(slot / "weights" / "v1"));
  EXPECT_NE(out.str().find("raziduvo: rolled back; takes effect on next mlx server start\n"),
            std::string::npos);

  std::ostringstream report;
  ASSERT_TRUE(status::run::run_status(report));
  const std::string s = slot.string();
  EXPECT_NE(report.str().find("  active_model: b\n"), std::string::npos);
  // v3 is listed first because the order follows the index. `active` and history v2 name the same
  // entry, since a rollback leaves the link it used in place.
  EXPECT_NE(report.str().find(
                "  final slots:\n    [b *]\n      active:  " + s + "/active -> " + entry2.string() +
                "\n      history ring (newest first):\n" + "        [0] " + s + "/history/v3 -> " +
                entry1.string() + "\n" + "        [1] " + s + "/history/v2 -> " + entry2.string() +
                "\n" + "  candidates (2_test/):\n    " + (root_ / "2_test" / "b").string() + "\n"),
            std::string::npos)
      << report.str();
}

// In a child with the staging root on a private tmpfs: three promotions with a ring of one, so
// the oldest history link is evicted across volumes into the trash under HOME.
[[noreturn]] void evict_across_volumes(const fs::path& root, const fs::path& home) {
  // A mount namespace of its own, with propagation made private, keeps the tmpfs below from
  // showing up in the host's mounts.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // Where namespaces are not permitted the child still exits with 0, and the expected pattern
    // accepts this text as an outcome.
    std::cerr << "no namespace";
    std::exit(0);
  }
  fs::create_directories(root);
  // With the root on a different filesystem from the home, a plain rename from the ring to the
  // trash cannot work, which is the case under test.
  if (::mount("none", root.c_str(), "tmpfs", 0, "size=16m") != 0) std::exit(3);
  testkit::write_file(root / "2_test" / "b" / "config.json", "{}");
  testkit::write_file(root / "2_test" / "b" / "model.safetensors", "weights");
  testkit::write_file(root / "raziduvo.toml",
                      "enabled = true\n[history]\nring_size = 1\n"
                      "[[candidates]]\nname = \"b\"\nscore = 0.9\n");
  config::invalidate::invalidate();
  std::ostringstream out;
  std::vector<fs::path> served;
  // The first promotion has nothing to rotate, the second puts v1 into the ring, and the third
  // adds v2 and evicts v1. Exactly one item should reach the trash.
  for (int i = 0; i < 3; ++i) {
    auto r = promote::run_promote("b", out);
    if (!r) {
      std::cerr << r.error().display();
      std::exit(4);
    }
    served.push_back(fs::read_symlink(*r));
  }
  const fs::path slot = root / "3_final" / "b";
  std::vector<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(home / ".Trash")) trashed.push_back(e.path());
  std::cerr << "trashed=" << trashed.size();
  // The details are printed just for a single item; with another count the line is shorter and the
  // pattern does not match.
  if (trashed.size() == 1) {
    const fs::path t = trashed[0];
    std::error_code ec;
    // The trashed name is expected to start with "v1.", and symlink_status looks at the link
    // itself, so a copy of the directory behind it would print link=0. The target has to be the
    // first promotion's entry.
    std::cerr << " name=" << (t.filename().string().rfind("v1.", 0) == 0)
              << " link=" << fs::is_symlink(fs::symlink_status(t))
              << " target=" << (fs::read_symlink(t, ec) == served[0]);
  }
  // The two ring flags are printed without a space: "10" means that v2 is present and v1 is gone.
  // The frozen weights and the staged entry have to survive the eviction of their link.
  std::cerr << " ring=" << fs::is_symlink(fs::symlink_status(slot / "history" / "v2"))
            << fs::exists(fs::symlink_status(slot / "history" / "v1"))
            << " weights=" << fs::is_directory(slot / "weights" / "v1")
            << " entry=" << fs::is_directory(served[0]);
  std::exit(0);
}

TEST_F(PromoteTest, EvictionAcrossVolumesMovesTheLinkAndKeepsTheWeights) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  // This style runs the test binary again for the child, which then goes through SetUp itself
  // instead of continuing from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so an error message or any changed flag on stderr fails
  // the test even when the exit code is 0.
  EXPECT_EXIT(evict_across_volumes(root_, home_.path()), ::testing::ExitedWithCode(0),
              "^(trashed=1 name=1 link=1 target=1 ring=10 weights=1 entry=1|no namespace)$");
}

// Covers the numbering, eviction and link helpers directly, without a slot or a promotion.
TEST_F(PromoteTest, VersionsAndEviction) {
  const fs::path h = home_.path() / "h";
  fs::create_directories(h / "v2");
  // A bare number counts as a version just as "v2" does, while "notes" does not. The largest index
  // is 7, so the next version is v8.
  fs::create_directories(h / "7");
  testkit::write_file(h / "notes", "");
  EXPECT_EQ(lane_flip::next_version::next_version(h), "v8");
  // A directory that does not exist counts as having no versions.
  EXPECT_EQ(lane_flip::next_version::next_version(home_.path() / "none"), "v1");
  EXPECT_EQ(rollback::mod_newest_history::newest_history(h), h / "7");
  // A ring size of zero evicts every version, whereas the file without an index stays.
  ASSERT_TRUE(history_evict::evict_overflow::evict_overflow(h, 0));
  EXPECT_FALSE(fs::exists(h / "v2"));
  EXPECT_FALSE(fs::exists(h / "7"));
  EXPECT_TRUE(fs::exists(h / "notes"));

  const fs::path link = home_.path() / "slot" / "active";
  fs::create_directories(link.parent_path());
  // The target is relative and does not exist: the link has to store the path exactly as given,
  // without resolving it.
  ASSERT_TRUE(lane_flip::atomic_symlink::atomic_symlink("../rel/v5", link));
  EXPECT_EQ(fs::read_symlink(link), fs::path("../rel/v5"));
  // The temporary name is built from the link's name and the last part of the target, and the
  // rename has to leave nothing under it. symlink_status is needed because the target is missing
  // and a plain exists would be false even for a leftover link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_.path() / "slot" / "active.tmp-v5")));
}

// A switch is done only when the server serves the model afterwards: with nothing answering and
// no server that can be started on the model, it fails, whatever autostart says, and the
// variable names the model for the next start.
TEST_F(PromoteTest, ASwitchAfterWhichNothingServesFails) {
  const fs::path bin = home_.path() / "bin";
  fs::create_directories(bin);
  testkit::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());
  // The start and ready waits are cut to two seconds so that the failing cases end quickly; the
  // notice time is far longer than either, so it is not reached.
  provider::mlx::lifecycle::ScopedWaits waits({.poll = std::chrono::milliseconds(50),
                                               .server_start = std::chrono::seconds(2),
                                               .model_ready = std::chrono::seconds(2),
                                               .notice_after = std::chrono::seconds(600)});
  const fs::path model = home_.path() / "models" / "B";
  testkit::write_file(model / "config.json", "{}");
  struct Case {
    const char* name;
    const char* server;  // the script installed as the server, or none
  };
  const Case cases[] = {{"no server program", nullptr},
                        {"a server that exits at once", "#!/bin/sh\nexit 1\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a server program; removing a file that is not there is no error.
    fs::remove(bin / "mlx-tarvo-server");
    if (c.server != nullptr) {
      testkit::write_file(bin / "mlx-tarvo-server", c.server);
      // The script needs its execute bit, or the second case would not get as far as running a
      // server that exits.
      fs::permissions(bin / "mlx-tarvo-server", fs::perms::owner_all);
    }
    auto r = serve_control::server_switch::switch_running(model);
    EXPECT_FALSE(r) << "a switch that left nothing serving succeeded";
    EXPECT_FALSE(
        provider::mlx::backend::is_server_up(provider::mlx::config::MlxSettings::resolve()));
    // The variable keeps naming the model after the failure, and the autostart setting is left as
    // the fixture made it.
    EXPECT_STREQ(::getenv("VESK_MLX_MODEL"), model.c_str());
    EXPECT_STREQ(::getenv("VESK_MLX_AUTOSTART"), "0");
  }
}

}  // namespace
}  // namespace vesk::raziduvo::ops
