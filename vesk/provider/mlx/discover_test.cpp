// Discovery over files: the newest GGUF among the model roots, projector names, LM Studio's
// downloads through a stand-in tool, and the staging lanes.
#include "vesk/provider/mlx/discover.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/train/lanes.h"

namespace vesk::provider::mlx::config::discover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own temporary home, and the roots are invalidated before it, after it and on
// every rewrite of the roots file, so no test works with roots that an earlier one configured.
class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override { model_catalog::roots::invalidate(); }
  // The staging variables are process-wide, so one left set would switch the staging lanes on for
  // later tests.
  void TearDown() override {
    ::unsetenv("VESK_RAZIDUVO_ROOT");
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
    model_catalog::roots::invalidate();
  }
  // The modification time is counted back from `base_`, not from the moment of writing. Two files
  // given the same age therefore tie exactly, however far apart they were created.
  fs::path file(const fs::path& rel, std::chrono::seconds age = 0s) {
    const fs::path p = home_.path() / rel;
    testkit::write_file(p, "x");
    fs::last_write_time(p, base_ - age);
    return p;
  }
  void roots_file(const std::string& text) {
    testkit::write_file(home_.path() / ".vesk" / "model-roots.toml", text);
    model_catalog::roots::invalidate();
  }

  testkit::TempHome home_;
  fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST(Projector, Names) {
  EXPECT_TRUE(projector::is_projector_name("mmproj"));
  EXPECT_TRUE(projector::is_projector_name("MMProj-model-f16.gguf"));
  EXPECT_FALSE(projector::is_projector_name("model-mmproj.gguf"));
  EXPECT_FALSE(projector::is_projector_name("mmpro"));
  EXPECT_TRUE(projector::is_projector_path("/m/mmproj-x.gguf"));
  // A trailing slash leaves an empty file name, which cannot begin with the prefix.
  EXPECT_FALSE(projector::is_projector_path("/m/"));
  EXPECT_TRUE(projector::is_projector_model("mmproj"));
  EXPECT_TRUE(projector::is_projector_model("dir/MMPROJ.bin"));
  // Only the last component counts; a projector-like directory name does not disqualify the model
  // inside it.
  EXPECT_FALSE(projector::is_projector_model("models/mmproj-dir/model.gguf"));
}

TEST_F(DiscoverTest, NewestGgufAmongRoots) {
  EXPECT_EQ(gguf::newest_gguf_among_roots(), std::nullopt);
  // The oldest file of the four is the only acceptable one, so a broken filter would let a newer
  // file win.
  const fs::path model = file("a/deep/model.gguf", 60s);
  file("a/mmproj-model.gguf", 0s);  // newer, but a projector
  file("a/NEWER.GGUF", 0s);         // newer, but the extension is not lower case
  // As new as the others, but its root is switched off below.
  file("muted/newest.gguf", 0s);
  roots_file(
      "[[roots]]\npath = \"~/a\"\nlabel = \"a\"\n\n[[roots]]\npath = \"~/muted\"\nenabled = "
      "false\n");
  EXPECT_EQ(gguf::newest_gguf_among_roots(), model.string());
}

// The roots file names r2 first, yet r1 wins: roots are visited in sorted order, and a later file
// with an equal time is not strictly newer.
TEST_F(DiscoverTest, EqualTimesKeepTheRootThatSortsFirst) {
  const fs::path first = file("r1/x.gguf", 10s);
  file("r2/y.gguf", 10s);
  roots_file("[[roots]]\npath = \"~/r2\"\n\n[[roots]]\npath = \"~/r1\"\n");
  EXPECT_EQ(gguf::newest_gguf_among_roots(), first.string());
}

TEST_F(DiscoverTest, WalkStopsBelowTwelveLevels) {
  std::string deep = "r";
  // Thirteen directories below the root is one more than the walk may enter.
  for (int i = 0; i < 13; ++i) deep += "/d";
  file(deep + "/too-deep.gguf");
  roots_file("[[roots]]\npath = \"~/r\"\n");
  EXPECT_EQ(gguf::newest_gguf_among_roots(), std::nullopt);
  // This file is 5s older than the too-deep one, so it can be the answer only if that one is still
  // ignored.
  const fs::path ok = file("r/d/d/d/d/d/d/d/d/d/d/d/d/ok.gguf", 5s);  // twelve levels below
  EXPECT_EQ(gguf::newest_gguf_among_roots(), ok.string());
}

TEST_F(DiscoverTest, LmStudioDiskIds) {
  EXPECT_TRUE(lmstudio::lmstudio_disk_ids().empty());
  const fs::path tool = home_.path() / "lms";
  testkit::write_file(tool, R"(#!/bin/sh
[ "$1" = ls ] && [ "$2" = --json ] || exit 2
echo '[{"type":"llm","modelKey":"k1","path":"/p/one"},{"type":"embedding","modelKey":"e"},
{"type":"llm","modelKey":"k2","location":"/loc/two"},{"type":"llm","modelKey":"k3"},
{"type":"llm","path":"/no/key"}]'
)");
  ::chmod(tool.c_str(), 0755);
  roots_file("lms_bin = \"~/lms\"\n");
  // The embedding and the entry without a `modelKey` are dropped, the latter although it has a
  // path. The rest keep their listed order.
  EXPECT_EQ(lmstudio::lmstudio_disk_ids(), (std::vector<std::string>{"/p/one", "/loc/two", "k3"}));
}

TEST_F(DiscoverTest, StagingLanes) {
  const fs::path root = home_.path() / "stage";
  auto model_dir = [&](const fs::path& d) {
    testkit::write_file(d / "config.json", "{}");
    testkit::write_file(d / "model.safetensors", "");
  };
  // The later lane is created first, so the order expected below comes from the lane names and not
  // from creation.
  model_dir(root / "2_test" / "cand");
  fs::create_directories(root / "1_base" / "not-a-model");
  model_dir(root / "1_base" / "base-model");
  ::setenv("VESK_RAZIDUVO_ROOT", root.c_str(), 1);
  EXPECT_TRUE(train::models::lanes::from_lanes().empty());  // staging is off
  ::setenv("VESK_RAZIDUVO_ENABLED", "1", 1);
  auto found = train::models::lanes::from_lanes();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (std::pair<std::string, std::string>{
                          "raziduvo:1_base", (root / "1_base" / "base-model").string()}));
  EXPECT_EQ(found[1].first, "raziduvo:2_test");
  // Copied into a string because the pointer from `getenv` may not survive the `setenv` that
  // follows.
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", home_.path().c_str(), 1);  // no curl: only the file sources answer
  EXPECT_EQ(default_::discover_default_model_id(), found[0].second);
  ::setenv("PATH", old.c_str(), 1);
}

TEST_F(DiscoverTest, NothingAnywhere) {
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", home_.path().c_str(), 1);
  EXPECT_EQ(default_::discover_default_model_id(), std::nullopt);
  auto err = default_::discover_default_model_id_or_err();
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().starts_with("No local model found on this machine."));
  // Five newlines make a text of six lines.
  EXPECT_EQ(std::count(err.error().begin(), err.error().end(), '\n'), 5);
  ::setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace vesk::provider::mlx::config::discover
