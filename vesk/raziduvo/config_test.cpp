// The staging state file: defaults and the written form, the faults that fail a read, the cache
// and its lane creation, the lane and base-guard rules.
#include "vesk/raziduvo/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/raziduvo/paths.h"

namespace vesk::raziduvo {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class StagingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VESK_RAZIDUVO_ROOT", root_.c_str(), 1);
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
    config::invalidate::invalidate();
  }
  void TearDown() override {
    ::unsetenv("VESK_RAZIDUVO_ROOT");
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
    config::invalidate::invalidate();
  }
  fs::path file() const { return root_ / "raziduvo.toml"; }
  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
};

constexpr const char* kDefaultText =
    "enabled = false\n"
    "candidates = []\n"
    "\n"
    "[lanes]\n"
    "\n"
    "[gate]\n"
    "min_score = 0.85\n"
    "\n"
    "[history]\n"
    "ring_size = 5\n"
    "\n"
    "[serve]\n";

TEST_F(StagingFileTest, DefaultRecordWrittenInOrderAndReadByTomllib) {
  auto fresh = save::load_file_fresh::load_file_fresh();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, types::RaziduvoFile{});
  EXPECT_EQ(fresh->gate.min_score, 0.85);
  EXPECT_EQ(fresh->history.ring_size, 5u);
  ASSERT_TRUE(save::save_file::save_file(*fresh));
  EXPECT_EQ(read(file()), kDefaultText);

  const std::string cmd = "/usr/bin/python3 -c 'import sys,tomllib,json; "
                          "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")),"
                          "sort_keys=True))' " +
                          file().string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const size_t n = fread(buf, 1, sizeof buf - 1, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(buf, n),
            "{\"candidates\": [], \"enabled\": false, \"gate\": {\"min_score\": 0.85}, "
            "\"history\": {\"ring_size\": 5}, \"lanes\": {}, \"serve\": {}}\n");
}

TEST_F(StagingFileTest, FullRecordRoundTripsAndDropsExtras) {
  testkit::write_file(file(),
                      "# a comment\nextra = 1\nenabled = true\nactive_model = \"m\"\n"
                      "pending_auto = \"/p\"\nlanes = { test = \"/abs/t\", final = \"f\" }\n"
                      "gate.min_score = 1\ngate.other = 2\n[history]\nring_size = 0\n"
                      "[[candidates]]\nname = \"a\"\nscore = 0.9\nx = 1\n"
                      "[[candidates]]\nname = \"b\"\npath = \"/b\"\n"
                      "[serve]\nlaunchd_label = \"l\"\nport = 65535\n");
  auto f = save::load_file_fresh::load_file_fresh();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->gate.min_score, 1.0);
  ASSERT_EQ(f->candidates.size(), 2u);
  ASSERT_TRUE(save::save_file::save_file(*f));
  EXPECT_EQ(read(file()),
            "enabled = true\nactive_model = \"m\"\npending_auto = \"/p\"\n\n"
            "[lanes]\ntest = \"/abs/t\"\nfinal = \"f\"\n\n[gate]\nmin_score = 1.0\n\n"
            "[history]\nring_size = 0\n\n[[candidates]]\nname = \"a\"\nscore = 0.9\n\n"
            "[[candidates]]\nname = \"b\"\npath = \"/b\"\n\n"
            "[serve]\nlaunchd_label = \"l\"\nport = 65535\n");
  auto back = save::load_file_fresh::load_file_fresh();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *f);
  auto lanes = paths::lanes::resolved_lanes::resolved_lanes(root_, back->lanes);
  EXPECT_EQ(lanes.base, root_ / "1_base");
  EXPECT_EQ(lanes.test, fs::path("/abs/t"));
  EXPECT_EQ(lanes.final_, root_ / "f");
}

TEST_F(StagingFileTest, FaultsFailTheReadAndTheFileStays) {
  struct Case {
    const char* text;
  } cases[] = {{"enabled = \"yes\"\n"},         {"[history]\nring_size = -1\n"},
               {"[history]\nring_size = 1.5\n"}, {"[serve]\nport = 65536\n"},
               {"[[candidates]]\nscore = 1\n"},  {"lanes = 3\n"},
               {"enabled = \n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testkit::write_file(file(), c.text);
    auto got = save::load_file_fresh::load_file_fresh();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Error::Kind::Config);
    EXPECT_EQ(got.error().message().rfind("raziduvo.toml: ", 0), 0u) << got.error().message();
    EXPECT_FALSE(config::load::load());
    EXPECT_FALSE(config::enabled::enabled());
    EXPECT_EQ(read(file()), c.text);
  }
  testkit::write_file(file(), "");
  EXPECT_EQ(*save::load_file_fresh::load_file_fresh(), types::RaziduvoFile{});
  testkit::write_file(file(), "active_model = \"\xff\"\n");
  auto bad = save::load_file_fresh::load_file_fresh();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Io);
}

TEST_F(StagingFileTest, CacheSeesOwnSavesNotOthersAndMakesLanesWhileOn) {
  testkit::write_file(file(), "enabled = false\n");
  auto off = config::load::load();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(fs::exists(root_ / "1_base"));

  testkit::write_file(file(), "enabled = true\n");  // another process's change
  EXPECT_FALSE(config::load::load()->enabled);
  EXPECT_TRUE(config::enabled::enabled());
  EXPECT_TRUE(save::load_file_fresh::load_file_fresh()->enabled);

  auto copy = config::load::load();
  copy->file.active_model = "changed";  // a deep copy: the cache keeps its own
  EXPECT_FALSE(config::load::load()->file.active_model);

  auto rec = *save::load_file_fresh::load_file_fresh();
  rec.active_model = "m";
  ASSERT_TRUE(save::save_file::save_file(rec));
  auto on = config::load::load();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->file.active_model, "m");
  for (const char* lane : {"1_base", "2_test", "3_final"}) {
    EXPECT_TRUE(fs::is_directory(root_ / lane)) << lane;
  }

  // A file where a lane should be does not fail the load.
  rec.lanes.test = "blocked";
  testkit::write_file(root_ / "blocked", "x");
  ASSERT_TRUE(save::save_file::save_file(rec));
  EXPECT_TRUE(config::load::load());

  // A failed save leaves the file and the cache as they were.
  fs::remove(file());
  fs::create_directories(file() / "sub");
  rec.active_model = "other";
  auto failed = save::save_file::save_file(rec);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("write " + file().string() + ": ", 0), 0u);
  EXPECT_EQ(config::load::load()->file.active_model, "m");
}

TEST_F(StagingFileTest, BaseGuardComparesWholeComponents) {
  const fs::path base = root_ / "1_base";
  fs::create_directories(base / "m");
  EXPECT_TRUE(lanes::base::is_under_base::is_under_base(base / "m" / "new" / "deeper", base));
  EXPECT_TRUE(lanes::base::is_under_base::is_under_base(base, base));
  fs::create_directories(root_ / "2_test");
  EXPECT_TRUE(lanes::base::is_under_base::is_under_base(root_ / "2_test" / ".." / "1_base" / "x",
                                                        base));
  fs::create_directory_symlink(base / "m", root_ / "2_test" / "link");
  EXPECT_TRUE(lanes::base::is_under_base::is_under_base(root_ / "2_test" / "link" / "w", base));
  EXPECT_FALSE(lanes::base::is_under_base::is_under_base(root_ / "1_base_other", base));
  EXPECT_FALSE(lanes::base::is_under_base::is_under_base(root_ / "2_test", base));
  auto refused = lanes::base::guard_write::guard_write(base / "m", base);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Permission);
  EXPECT_EQ(refused.error().message(),
            "never_mutate_base: writes to " + base.string() + " are forbidden");
  EXPECT_TRUE(lanes::base::guard_write::guard_write(root_ / "2_test" / "m", base));
  EXPECT_EQ(paths::slots::active_link::active_link({base, root_ / "t", root_ / "f"}, "s"),
            root_ / "f" / "s" / "active");
}

}  // namespace
}  // namespace vesk::raziduvo
