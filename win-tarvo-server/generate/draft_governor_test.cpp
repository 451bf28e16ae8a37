// The draft governor's judging rows, its environment switch, re-arming and its JSON.
#include "win-tarvo-server/generate/draft_governor.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// The governor is one object for the whole process, so each test starts from, and leaves behind,
// judging switched on and no statistics, whatever the environment variable says.
struct GovernorTest : ::testing::Test {
  void SetUp() override {
    DraftGovernor::instance().set_enabled(true);
    DraftGovernor::instance().rearm("test");
  }
  void TearDown() override { SetUp(); }
};

TEST_F(GovernorTest, PolicyTable) {
  struct Row {
    const char* name;
    double floor;
    int32_t min;
  } rows[] = {{"mtp", 0.10, 24},
              {"selfspec", 0.35, 24},
              {"ngram", 0.50, 32},
              {"grammar", 0.50, 32},
              {"foo", 0.50, 32}};
  for (const Row& r : rows) {
    DraftPolicy p = DraftPolicyRegistry::instance().get(r.name);
    EXPECT_EQ(p.name, r.name);
    EXPECT_DOUBLE_EQ(p.floor, r.floor) << r.name;
    EXPECT_EQ(p.min_proposals, r.min) << r.name;
  }
  // Runs after the loop has asked for "foo", so it also shows that get() does not add the default
  // to the registry.
  EXPECT_FALSE(DraftPolicyRegistry::instance().has("foo"));
  EXPECT_EQ(DraftPolicyRegistry::default_policy("foo").description,
            "untuned source: conservative grammar-tier default");
}

// Each row is a sequence of reports for one source and whether it ends switched off, with the
// number of disable lines printed.
TEST_F(GovernorTest, ThresholdRows) {
  struct Report {
    int32_t proposed, accepted;
  };
  struct Row {
    const char* source;
    std::vector<Report> reports;
    bool disabled_after_first;
    bool disabled;
    int lines;
  } rows[] = {
      {"mtp", {{20, 1}}, false, false, 0},
      {"mtp", {{20, 1}, {4, 0}, {10, 10}}, false, true, 1},
      {"ngram", {{32, 16}}, false, false, 0},
      {"ngram", {{32, 15}}, true, true, 1},
      {"ngram", {{31, 0}}, false, false, 0},
      {"ngram", {{40, 40}, {50, 0}}, false, true, 1},  // degrades later: still judged
      {"selfspec", {{24, 8}}, true, true, 1},          // 33% < 35%
      {"selfspec", {{24, 9}}, false, false, 0},
      {"foo", {{32, 15}}, true, true, 1},
      {"foo", {{31, 0}, {0, 0}, {1, 0}}, false, true, 1},
  };
  for (const Row& r : rows) {
    DraftGovernor& g = DraftGovernor::instance();
    // Rows reuse the same sources, so the totals must be cleared between them. This comes before
    // the capture starts, which keeps the re-arm message out of the counted text.
    g.rearm("row");
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < r.reports.size(); ++i) {
      g.record(r.source, r.reports[i].proposed, r.reports[i].accepted);
      // Checked between reports, since the final state alone would not tell whether the first
      // report or a later one switched the source off.
      if (i == 0) {
        EXPECT_EQ(!g.should_draft(r.source), r.disabled_after_first) << r.source;
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(!g.should_draft(r.source), r.disabled) << r.source;
    EXPECT_EQ(g.stats(r.source).disabled, r.disabled);
    int lines = 0;
    // Each search resumes one character past the last hit, so every occurrence of the phrase is
    // counted once and the loop ends at npos.
    for (size_t at = 0; (at = err.find("self-disabled", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, r.lines) << r.source << ": " << err;
  }
}

TEST_F(GovernorTest, DisableLineAndJsonAreExact) {
  DraftGovernor& g = DraftGovernor::instance();
  testing::internal::CaptureStderr();
  g.record("mtp", 20, 1);
  g.record("mtp", 4, 0);
  // Arrives after the source is disabled: it prints nothing more, but its 4 proposals are still
  // counted, which is why the JSON below shows 28 while the log line shows 24.
  g.record("mtp", 4, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[mlx-tarvo] draft-governor: source 'mtp' self-disabled — 1/24 = 4% acceptance < 10% "
            "floor after 24 proposals (re-arms on model/mode change)\n");
  g.record("ngram", 3, 2);
  // Recorded last but listed first in the JSON, because the statistics are kept in name order and
  // not in order of arrival.
  g.record("extdraft", 1, 0);
  EXPECT_EQ(g.json(),
            "{\"enabled\":true,\"sources\":{\"extdraft\":{\"proposed\":1,\"accepted\":0,"
            "\"disabled\":false},\"mtp\":{\"proposed\":28,\"accepted\":1,\"disabled\":true},"
            "\"ngram\":{\"proposed\":3,\"accepted\":2,\"disabled\":false}}}");
  EXPECT_DOUBLE_EQ(g.rate("ngram"), 2.0 / 3.0);
  // A source that was never recorded reads as rate 1 and zero counts, and asking does not create
  // an entry for it.
  EXPECT_DOUBLE_EQ(g.rate("none"), 1.0);
  EXPECT_EQ(g.stats("none").proposed, 0);
  testing::internal::CaptureStderr();
  g.rearm("model reload");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[mlx-tarvo] draft-governor: re-armed (model reload) — all draft sources re-enabled\n");
  EXPECT_TRUE(g.should_draft("mtp"));
  EXPECT_EQ(g.json(), "{\"enabled\":true,\"sources\":{}}");
  testing::internal::CaptureStderr();
  // Nothing has been recorded since the previous re-arm, so this one has no statistics to drop and
  // must stay silent.
  g.rearm("again");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Tests the parsing function directly, because the governor reads the environment just once, when
// it is constructed, and could not be taken through several values in one process.
TEST(DraftGovernorEnv, OnlyZeroAndOffSwitchJudgingOff) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{nullptr, true}, {"", true},   {"1", true},    {"false", true},
               {"no", true},    {"0", false}, {"off", false}, {"OFF", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(draft_governor_enabled_by(c.value), c.enabled) << (c.value ? c.value : "(unset)");
  }
}

// 0 of 100 is far beyond the 32-proposal minimum and below the 50% floor, so with judging on this
// report would disable the source. The fixture's TearDown switches judging back on.
TEST_F(GovernorTest, NotEnabledCountsButNeverJudges) {
  DraftGovernor& g = DraftGovernor::instance();
  g.set_enabled(false);
  g.record("ngram", 100, 0);
  EXPECT_TRUE(g.should_draft("ngram"));
  EXPECT_EQ(g.stats("ngram").proposed, 100);
  EXPECT_EQ(g.json(),
            "{\"enabled\":false,\"sources\":{\"ngram\":{\"proposed\":100,\"accepted\":0,"
            "\"disabled\":false}}}");
}

}  // namespace
}  // namespace quon
