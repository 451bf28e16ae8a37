// The tips catalogue, the state file and the listing, in a temporary HOME.
#include "vesk/tips/tips.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::tips {
namespace {

namespace fs = std::filesystem;

// Runs the tips code against files in a temporary home: which files become tips, how the listing
// looks, and how the state survives a round trip, bad content and full counters. The in-memory
// state is process-wide, so it is dropped before and after each test, and the first use of it then
// reads this test's own file.
class Tips : public ::testing::Test {
 protected:
  void SetUp() override { history::reset_for_tests(); }
  void TearDown() override { history::reset_for_tests(); }
  void tip(const std::string& file, const std::string& body) {
    testkit::write_file(home.path() / ".vesk/tips" / file, body);
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& t : discover::discover_all()) out.push_back(t.id);
    return out;
  }
  testkit::TempHome home;
};

TEST_F(Tips, DiscoveryKeepsOnlyValidTipFiles) {
  tip("b.toml", "text = \"bee\"\ntags = [\"x\", \"y\"]\nextra = 1\n");
  tip("a.b.toml", "text = \"dotted\"\ncooldown_sessions = 0\n");
  tip("Tip.toml", "text = \"upper\"\n");
  tip("README.md", "text = \"no\"\n");
  tip("x.TOML", "text = \"no\"\n");
  tip("blank.toml", "text = \"   \\n\"\n");
  tip("negative.toml", "text = \"n\"\ncooldown_sessions = -1\n");
  // One more than a 32-bit cooldown can hold.
  tip("big.toml", "text = \"n\"\ncooldown_sessions = 4294967296\n");
  tip("badtags.toml", "text = \"n\"\ntags = [1]\n");
  tip("nottext.toml", "text = 3\n");
  tip("broken.toml", "text = \n");
  tip(".toml", "text = \"hidden\"\n");
  fs::create_directories(home.path() / ".vesk/tips/sub");
  testkit::write_file(home.path() / ".vesk/tips/sub/deep.toml", "text = \"deep\"\n");
  // Byte order puts upper case first, so "Tip" precedes "a.b".
  EXPECT_EQ(ids(), (std::vector<std::string>{"Tip", "a.b", "b"}));
  const auto all = discover::discover_all();
  // An explicit 0 is kept; "b" sets no cooldown and gets the default of 2.
  EXPECT_EQ(all[1].cooldown_sessions, 0u);
  EXPECT_EQ(all[2].cooldown_sessions, 2u);
  EXPECT_EQ(all[2].tags, (std::vector<std::string>{"x", "y"}));
}

TEST_F(Tips, CatalogueListing) {
  // Without a tips directory the heading is still printed, with a count of 0.
  std::ostringstream empty;
  print_catalog(empty);
  EXPECT_EQ(empty.str(),
            "\x1b[1mVesk Code Tips\x1b[0m (0 file(s))\n"
            "Drop more at ~/.vesk/tips/*.toml — zero code edits needed.\n\n");
  tip("a.toml", "text = \"line one\\nline two\"\ntags = [\"keys\", \"ui\"]\n");
  tip("b.toml", "text = \"plain\"\n");
  std::ostringstream out;
  print_catalog(out);
  EXPECT_EQ(out.str(),
            "\x1b[1mVesk Code Tips\x1b[0m (2 file(s))\n"
            "Drop more at ~/.vesk/tips/*.toml — zero code edits needed.\n\n"
            "\x1b[33ma\x1b[0m\n  tags: keys, ui\n  line one\n  line two\n\n"
            "\x1b[33mb\x1b[0m\n  plain\n\n");
}

TEST_F(Tips, StateFileRoundTripsAndFallsBackToDefaults) {
  const fs::path state = home.path() / ".vesk/tips-state.toml";
  EXPECT_EQ(history::bump_startup(), 1u);
  history::record_shown("a b", 1);
  // Comes after record_shown, which resets the turn count to 0; hence 1 here.
  EXPECT_EQ(history::bump_turn(), 1u);
  // An outside parser confirms that the id with a space is written as a valid TOML key.
  const std::string py = testkit::run_shell(
      "/usr/bin/python3 -c \"import tomllib,sys; d=tomllib.load(open(sys.argv[1],'rb')); "
      "print(d['startup_count'], d['sequential_index'], d['turns_since_tip'], d['shown_at'])\" " +
      testkit::shell_quote(state.string()));
  EXPECT_EQ(py, "1 0 1 {'a b': 1}\n");
  // load_from_disk bypasses the in-memory state, so the checks see the file itself.
  const TipsState read = history::load_from_disk();
  EXPECT_EQ(read.startup_count, 1u);
  EXPECT_EQ(read.shown_at.at("a b"), 1u);

  // The first text lacks startup_count; the fourth has a good one but a turn count out of range,
  // and loses both.
  for (const char* bad : {"shown_at = {}\n", "startup_count = -1\n", "startup_count = 'x'\n",
                          "startup_count = 1\nturns_since_tip = 4294967296\n", "[[broken\n"}) {
    testkit::write_file(state, bad);
    const TipsState d = history::load_from_disk();
    EXPECT_EQ(d.startup_count, 0u) << bad;
    EXPECT_TRUE(d.shown_at.empty()) << bad;
  }
}

TEST_F(Tips, CountersSaturate) {
  // Has to be written before the first history call, which loads the state and keeps it in memory.
  testkit::write_file(home.path() / ".vesk/tips-state.toml",
                      "startup_count = 4294967295\nturns_since_tip = 4294967295\n");
  // Ahead of bump_startup, which would reset the turn count to 0 and hide the limit.
  EXPECT_EQ(history::bump_turn(), 4294967295u);
  EXPECT_EQ(history::bump_startup(), 4294967295u);
  EXPECT_EQ(history::next_sequential_index(0), 0u);
  EXPECT_EQ(history::sessions_since_shown("never", 3), 4294967295u);
}

}  // namespace
}  // namespace vesk::tips
