// Usage history, heat, pin budget, swaps and the runtime that ties them to a pin store.
#include "win-tarvo-server/stream/moe/expert_pinning.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/temp_home.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// A path that cannot be opened gives an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the order of the records, so a comparison checks the ranking as well as the counts.
std::vector<std::tuple<int32_t, int32_t, uint32_t>> as_tuples(const std::vector<UsageRec>& v) {
  std::vector<std::tuple<int32_t, int32_t, uint32_t>> out;
  for (const UsageRec& r : v) out.emplace_back(r.layer, r.expert, r.count);
  return out;
}

// Adds each count to total by hand, since a direct write to counts leaves total as it was.
ExpertUsage usage_of(const std::map<LayerExpert, uint32_t>& m) {
  ExpertUsage u;
  for (const auto& [k, n] : m) {
    u.counts[k] = n;
    u.total += n;
  }
  return u;
}

TEST(ExpertPinning, BudgetGrowsWithHistory) {
  struct Case {
    int64_t total;
    int32_t budget;
    int32_t want;
  };
  // With a budget of 16, 100000 uses, half of the last argument, give 4 pins, and 400000 give 8,
  // so even a long history gets only half the budget here. Exactly 5000 uses still give none, and
  // neither does a zero or negative budget.
  for (const Case& c : {Case{4999, 16, 0}, Case{5000, 16, 0}, Case{100000, 16, 4},
                        Case{400000, 16, 8}, Case{400000, 0, 0}, Case{400000, -2, 0}}) {
    EXPECT_EQ(autopin_budget(c.total, c.budget, 5000, 200000), c.want)
        << c.total << " " << c.budget;
  }
}

TEST(ExpertPinning, RankingAndTargets) {
  const ExpertUsage u = usage_of({{{1, 4}, 7}, {{0, 9}, 7}, {{0, 2}, 7}, {{3, 1}, 9}});
  using T = std::tuple<int32_t, int32_t, uint32_t>;
  // Higher counts come first; equal counts go by layer and then by expert, so the three entries
  // with 7 uses have one fixed order.
  EXPECT_EQ(as_tuples(u.ranked()),
            (std::vector<T>{T{3, 1, 9}, T{0, 2, 7}, T{0, 9, 7}, T{1, 4, 7}}));
  // Targets are the head of that ranking, and a limit beyond the four entries yields just those
  // four.
  EXPECT_EQ(autopin_targets(u, 2), (std::vector<LayerExpert>{{3, 1}, {0, 2}}));
  EXPECT_EQ(autopin_targets(u, 10).size(), 4u);
  EXPECT_TRUE(autopin_targets(u, 0).empty());
  ExpertUsage b;
  EXPECT_EQ(b.bump(2, 3), 1u);
  EXPECT_EQ(b.bump(2, 3), 2u);
  // This direct write leaves total at 2. The next bump wraps the count to 0 but still adds one to
  // total, hence the 3 below.
  b.counts[{2, 4}] = 0xffffffffu;
  EXPECT_EQ(b.bump(2, 4), 0u) << "a count wraps";
  EXPECT_EQ(b.total, 3u);
  EXPECT_EQ(b.count(2, 3), 2u);
  EXPECT_EQ(b.count(9, 9), 0u);
}

TEST(ExpertPinning, SwapNeedsAClearlyHotterExpert) {
  struct Case {
    uint32_t heat5;
    SwapPick want;
  };
  // Of the pinned 3 (heat 10) and 7 (heat 2), 7 is the coldest. Expert 5 at heat 8 replaces it
  // with a gain of 8 - 2 = 6, while at heat 6 the lead of 4 is too small. In the last case expert
  // 5 has no entry, so layer 0 has no warm candidate.
  for (const Case& c : {Case{8, {true, 7, 5, 6}}, Case{6, {}}, Case{0, {}}}) {
    HeatMap h;
    h.heats[{0, 3}] = 10;
    h.heats[{0, 7}] = 2;
    if (c.heat5 != 0) h.heats[{0, 5}] = c.heat5;
    h.heats[{1, 4}] = 50;  // another layer's heat counts for nothing here
    const SwapPick got = pick_swap(h, 0, {3, 7}, 8);
    EXPECT_EQ(got.swap, c.want.swap) << c.heat5;
    EXPECT_EQ(got.evict, c.want.evict) << c.heat5;
    EXPECT_EQ(got.admit, c.want.admit) << c.heat5;
    EXPECT_EQ(got.gain, c.want.gain) << c.heat5;
  }
  HeatMap h;
  h.heats[{0, 1}] = 9;
  // With no pinned expert there is nothing to evict, and with an expert count of 0 there is
  // nothing to admit.
  EXPECT_FALSE(pick_swap(h, 0, {}, 8).swap);
  EXPECT_FALSE(pick_swap(h, 0, {0}, 0).swap);
  // Ties keep the first coldest pinned and the first hottest unpinned id.
  h.heats[{0, 2}] = 9;
  // Neither 6 nor 4 has an entry, so both are equally cold and the one listed first goes, not the
  // lower id.
  const SwapPick tie = pick_swap(h, 0, {6, 4}, 8);
  EXPECT_EQ(tie.evict, 6);
  EXPECT_EQ(tie.admit, 1);
}

TEST(ExpertPinning, HeatSaturatesAndDecays) {
  HeatMap h;
  EXPECT_EQ(h.bump(0, 1), 1u);
  // Heat stays at the 32-bit maximum, unlike a usage count, which wraps to 0.
  h.heats[{0, 2}] = 0xffffffffu;
  EXPECT_EQ(h.bump(0, 2), 0xffffffffu);
  // Decay halves with integer division: 3 and 2 both become 1, and entries that reach 0 are erased
  // so the map does not keep cold experts.
  h.heats = {{{0, 3}, 3}, {{0, 4}, 2}, {{0, 5}, 1}, {{0, 6}, 0}};
  h.decay();
  EXPECT_EQ(h.heat(0, 3), 1u);
  EXPECT_EQ(h.heat(0, 4), 1u);
  EXPECT_EQ(h.heats.count({0, 5}), 0u);
  EXPECT_EQ(h.heats.count({0, 6}), 0u);
  EXPECT_EQ(h.heats.size(), 2u);
}

TEST(ExpertPinning, HistoryLoadsAddAndSavesRoundTrip) {
  testkit::TempDir dir;
  const std::string file = (dir.path() / "usage").string();
  // The triple with the negative expert is skipped without ending the read, so the load reports 12
  // + 4 = 16.
  std::ofstream(file) << "0 5 12\n1 -2 7\n2 3 4\n";
  ExpertUsage u;
  EXPECT_EQ(u.load(file), 16u);
  EXPECT_EQ(u.count(0, 5), 12u);
  EXPECT_EQ(u.count(2, 3), 4u);
  EXPECT_EQ(u.counts.size(), 2u);
  // A second load adds to the counts already held instead of replacing them.
  EXPECT_EQ(u.load(file), 16u);
  EXPECT_EQ(u.count(0, 5), 24u);
  EXPECT_EQ(u.total, 32u);
  // Reading stops at the first broken triple; line breaks mean nothing.
  std::ofstream(file) << "4 4 1 5\n5 2 x 6 6 6\n";  // (4 4 1), (5 5 2), then x
  ExpertUsage v;
  EXPECT_EQ(v.load(file), 3u);
  EXPECT_EQ(v.count(5, 5), 2u);
  EXPECT_EQ(v.load((dir.path() / "absent").string()), 0u);

  ASSERT_TRUE(u.save(file));
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  ExpertUsage back;
  EXPECT_EQ(back.load(file), 32u);
  EXPECT_EQ(back.counts, u.counts);
  // The order of the saved lines is not fixed, so both orders pass.
  const std::string text = slurp(file);
  EXPECT_TRUE(text == "0 5 24\n2 3 8\n" || text == "2 3 8\n0 5 24\n") << text;

  // Entries with a count of 0 are not written; the save still succeeds and leaves an empty file.
  const ExpertUsage zero = usage_of({{{1, 1}, 0}});
  ASSERT_TRUE(zero.save(file));
  EXPECT_EQ(slurp(file), "");
  EXPECT_FALSE(u.save((dir.path() / "no-such-dir" / "usage").string()));
}

// Writes that the system refuses (a file-size limit stands in for a full disk) leave the old
// history as it was and no temporary file behind.
TEST(ExpertPinning, AFailedSaveKeepsTheOldHistory) {
  testkit::TempDir dir;
  const std::string file = (dir.path() / "usage").string();
  const ExpertUsage old = usage_of({{{0, 1}, 3}, {{0, 2}, 4}});
  ASSERT_TRUE(old.save(file));
  const std::string before = slurp(file);
  // 5120 records of at least 9 bytes each need over 46000 bytes, far beyond the 8192-byte limit
  // set below.
  ExpertUsage big;
  for (int32_t l = 0; l < 40; ++l) {
    for (int32_t e = 0; e < 128; ++e) {
      big.counts[{l, e}] = 1000u + static_cast<uint32_t>(e);
      big.total += 1000u + static_cast<uint32_t>(e);
    }
  }
  // The limit is set in a child process because it would otherwise stay in force for the rest of
  // the test run.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ kills the process at the limit; once ignored, the write fails with an
    // error that save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{8192, 8192};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
    // _exit skips the exit handlers and stream buffers inherited from the parent. Status 0 means
    // save returned false, 1 that it claimed success, and 3 that the limit could not be set.
    _exit(big.save(file) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save must report the failed writes";
  EXPECT_EQ(slurp(file), before);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
  // Without the limit the same history is written whole.
  ASSERT_TRUE(big.save(file));
  ExpertUsage back;
  EXPECT_EQ(back.load(file), big.total);
}

// Records each load as (layer, expert) and returns the expert id as the tensor. The loader
// captures this, so the Loads object must outlive its use.
struct Loads {
  std::vector<LayerExpert> calls;
  ExpertLoader loader() {
    return [this](int32_t layer, const std::string&, int32_t expert) {
      calls.emplace_back(layer, expert);
      return mx::array(static_cast<float>(expert));
    };
  }
};

TEST(ExpertPinning, RuntimePinsTheMostUsedWithinTheBudget) {
  MoePinConfig cfg;
  cfg.pin_budget = 16;
  cfg.min_history = 5000;
  cfg.full_conf = 200000;
  MoePinRuntime rt(cfg);
  rt.usage = usage_of({{{0, 1}, 60000}, {{0, 2}, 30000}, {{1, 7}, 9000}, {{1, 3}, 500},
                       {{2, 0}, 400}, {{2, 1}, 100}});
  // 100000 uses: a budget of 4.
  Loads l;
  EXPECT_EQ(rt.autopin({"w", "s"}, l.loader()), 4);
  // Four experts with two tensors each, "w" and "s", make eight loads.
  EXPECT_EQ(l.calls.size(), 8u);
  EXPECT_TRUE(rt.pins.is_pinned(0, 1) && rt.pins.is_pinned(0, 2) && rt.pins.is_pinned(1, 7) &&
              rt.pins.is_pinned(1, 3));
  // With 400 uses this expert ranks fifth, just outside the budget of 4.
  EXPECT_FALSE(rt.pins.is_pinned(2, 0));
  // Again: the same four, counted but not loaded again.
  EXPECT_EQ(rt.autopin({"w", "s"}, l.loader()), 4);
  EXPECT_EQ(l.calls.size(), 8u);
  rt.config.autopin = false;
  EXPECT_EQ(rt.autopin({"w"}, l.loader()), 0);
  // Without a history path nothing is read or written.
  rt.config.usage_path.clear();
  EXPECT_EQ(rt.load_history(), 0u);
  EXPECT_FALSE(rt.save_history());
  testkit::TempDir dir;
  rt.config.usage_path = (dir.path() / "h").string();
  EXPECT_TRUE(rt.save_history());
  // A second runtime with the same path shows that the history passes through the file: it reads
  // back the full total of 100000.
  MoePinRuntime other(rt.config);
  EXPECT_EQ(other.load_history(), 100000u);
}

TEST(ExpertPinning, RepinPassSwapsAtMostRepinMaxLowestLayerFirst) {
  MoePinConfig cfg;
  cfg.repin = 0;
  cfg.repin_max = 1;
  MoePinRuntime rt(cfg);
  Loads l;
  // Layer 4 is pinned before layer 2, so the later result shows that the pass goes by layer number
  // and not by pinning order.
  for (int32_t layer : {4, 2}) rt.pins.pin(layer, 0, {"w"}, l.loader());
  rt.heat.heats = {{{2, 5}, 40}, {{4, 6}, 40}, {{2, 0}, 3}};
  EXPECT_EQ(rt.repin_pass(8, {"w"}, l.loader()), 0);
  EXPECT_EQ(rt.heat.heat(2, 5), 40u) << "re-pinning off leaves the heat alone";
  rt.config.repin = 1;
  // Both layers have a worthwhile swap, but the limit of 1 stops the pass after layer 2. The heat
  // is then halved, so 40 becomes 20.
  EXPECT_EQ(rt.repin_pass(8, {"w"}, l.loader()), 1);
  EXPECT_TRUE(rt.pins.is_pinned(2, 5));
  EXPECT_FALSE(rt.pins.is_pinned(2, 0));
  EXPECT_TRUE(rt.pins.is_pinned(4, 0));
  EXPECT_EQ(rt.heat.heat(2, 5), 20u);
  EXPECT_EQ(rt.heat.heats.count({2, 0}), 1u);  // 3 became 1
  rt.config.repin_max = 4;
  EXPECT_EQ(rt.repin_pass(8, {"w"}, l.loader()), 1);  // layer 4 only: layer 2 is settled
  EXPECT_TRUE(rt.pins.is_pinned(4, 6));
  // Each swap evicts one expert for the one it admits, so the number of pins stays at 2.
  EXPECT_EQ(rt.pins.size(), 2u);
}

}  // namespace
}  // namespace quon
