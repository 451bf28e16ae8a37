// The model-roots file: reading, muted roots, "~" expansion and an unreadable file.
#include "vesk/model_files/roots/roots.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::model_catalog::roots {
namespace {

namespace fs = std::filesystem;

class RootsTest : public ::testing::Test {
 protected:
  void write(const std::string& text) {
    testkit::write_file(home_.path() / ".vesk" / "model-roots.toml", text);
    invalidate();
  }
  testkit::TempHome home_;
};

TEST_F(RootsTest, ReadsRootsInOrderAndSkipsMutedOnes) {
  fs::create_directories(home_.path() / "stage");
  write(
      "lms_bin = \"~/bin/lms\"\nraziduvo_root = \"~/stage\"\n\n[[roots]]\npath = \"/abs\"\nlabel "
      "= \"x\"\ndepth = 2\n\n[[roots]]\npath = \"~/muted\"\nenabled = false\n\n[[roots]]\npath = "
      "\"~/models\"\nenabled = true\n");
  EXPECT_EQ(file().lms_bin, "~/bin/lms");
  EXPECT_EQ(raziduvo_root(), home_.path() / "stage");
  EXPECT_EQ(scan_root_paths(), (std::vector<fs::path>{"/abs", home_.path() / "models"}));
}

TEST_F(RootsTest, MissingOrInvalidFileReadsEmpty) {
  invalidate();
  EXPECT_EQ(file().roots.size(), 0u);
  write("[[roots]]\nenabled = true\n");  // a root without its path
  EXPECT_FALSE(file().lms_bin.has_value());
  EXPECT_TRUE(scan_root_paths().empty());
  write("raziduvo_root = \"~/not-there\"\n");
  EXPECT_EQ(raziduvo_root(), std::nullopt);  // not an existing directory
}

TEST_F(RootsTest, CachedUntilReloaded) {
  write("lms_bin = \"a\"\n");
  EXPECT_EQ(file().lms_bin, "a");
  testkit::write_file(home_.path() / ".vesk" / "model-roots.toml", "lms_bin = \"b\"\n");
  EXPECT_EQ(file().lms_bin, "a");
  invalidate();
  EXPECT_EQ(file().lms_bin, "b");
}

TEST_F(RootsTest, Expand) {
  EXPECT_EQ(expand("~/m/x"), home_.path() / "m/x");
  EXPECT_EQ(expand("~user/m"), fs::path("~user/m"));
  EXPECT_EQ(expand("rel/~/x"), fs::path("rel/~/x"));
  EXPECT_EQ(expand("/a"), fs::path("/a"));
}

}  // namespace
}  // namespace vesk::model_catalog::roots
