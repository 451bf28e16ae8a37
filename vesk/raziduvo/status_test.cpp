// The status report: a fresh root, slots with their rings and markers, lanes' stray entries,
// and the history names the ring counts.
#include "vesk/raziduvo/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/history_index.h"

namespace vesk::raziduvo {
namespace {

namespace fs = std::filesystem;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VESK_RAZIDUVO_ROOT", root_.c_str(), 1);
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
    config::invalidate::invalidate();
  }
  void TearDown() override {
    ::unsetenv("VESK_RAZIDUVO_ROOT");
    config::invalidate::invalidate();
  }
  std::string report() {
    std::ostringstream out;
    auto r = status::run::run_status(out);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return out.str();
  }
  std::string head(const char* enabled, const char* active) const {
    const std::string r = root_.string();
    return "Raziduvo status\n  root:         " + r + "\n  config:       " + r +
           "/raziduvo.toml\n  enabled:      " + enabled + "\n  active_model: " + active +
           "\n  lanes:\n    1_base:  " + r + "/1_base\n    2_test:  " + r +
           "/2_test\n    3_final: " + r + "/3_final\n";
  }
  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
};

TEST_F(StatusTest, FreshRoot) {
  EXPECT_EQ(report(), head("no", "(unset)") +
                          "  final slots: (none)\n  candidates:  (none under 2_test/)\n");
  EXPECT_FALSE(fs::exists(root_ / "raziduvo.toml"));
}

TEST_F(StatusTest, SlotsRingsAndCandidates) {
  testkit::write_file(root_ / "raziduvo.toml", "enabled = true\nactive_model = \"best\"\n");
  const fs::path f = root_ / "3_final";
  fs::create_directories(f / "best" / "history");
  fs::create_directories(f / "Best");
  fs::create_directories(root_ / "w");
  fs::create_directory_symlink("weights/v3", f / "best" / "active");
  for (const char* v : {"v1", "v3", "2"}) {
    fs::create_directory_symlink(std::string("../weights/") + v, f / "best" / "history" / v);
  }
  fs::create_directories(f / "best" / "history" / "v4");  // not a link: not in the ring
  fs::create_directory_symlink("/x", f / "best" / "history" / "V9");
  fs::create_directories(f / "Best" / "active");  // a directory, not a link
  testkit::write_file(f / "stray", "x");
  fs::create_directory_symlink(root_ / "w", f / "linked");
  fs::create_directories(root_ / "2_test" / "b");
  fs::create_directories(root_ / "2_test" / "a");
  testkit::write_file(root_ / "2_test" / "file", "x");
  const std::string b = (f / "best").string();
  const std::string t = (root_ / "2_test").string();
  EXPECT_EQ(report(), head("yes", "best") + "  final slots:\n"
                      "    [Best]\n      active:  (missing)\n      history: (empty ring)\n"
                      "    [best *]\n      active:  " + b + "/active -> " + b + "/weights/v3\n"
                      "      history ring (newest first):\n"
                      "        [0] " + b + "/history/v3 -> " + b + "/history/../weights/v3\n"
                      "        [1] " + b + "/history/2 -> " + b + "/history/../weights/2\n"
                      "        [2] " + b + "/history/v1 -> " + b + "/history/../weights/v1\n"
                      "    [linked]\n      active:  (missing)\n      history: (empty ring)\n"
                      "  candidates (2_test/):\n    " + t + "/a\n    " + t + "/b\n");
}

TEST_F(StatusTest, MalformedFilePrintsNothing) {
  testkit::write_file(root_ / "raziduvo.toml", "enabled = 3\n");
  std::ostringstream out;
  auto r = status::run::run_status(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("raziduvo.toml: ", 0), 0u);
  EXPECT_EQ(out.str(), "");
}

TEST(HistoryIndex, Names) {
  using history_index::parse_history_index::parse_history_index;
  struct Case {
    const char* name;
    std::optional<std::uint64_t> index;
  } cases[] = {{"v7", 7},   {"7", 7},          {"+7", 7},
               {"v+7", 7},  {"v", std::nullopt}, {"", std::nullopt},
               {"v-1", std::nullopt}, {"V7", std::nullopt}, {"v7a", std::nullopt},
               {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
               {"++7", std::nullopt}, {" 7", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_history_index(c.name), c.index);
  }
}

}  // namespace
}  // namespace vesk::raziduvo
