// The staging switch and the served slot: the override rule, slot order and dangling links.
#include "vesk/raziduvo/serve_path.h"

#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/temp_home.h"
#include "vesk/model_files/roots/roots.h"

namespace vesk::raziduvo {
namespace {

namespace fs = std::filesystem;

// Gives each test its own staging root under a temporary home, with the enable variable unset, so
// the tests start from the same environment.
class ServePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VESK_RAZIDUVO_ROOT", root_.c_str(), 1);
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
    fs::create_directories(root_);
  }
  void TearDown() override {
    ::unsetenv("VESK_RAZIDUVO_ROOT");
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
  }
  // A slot whose `active` link points at `target` (created unless `dangling`).
  fs::path slot(const std::string& name, bool dangling = false) {
    // The target lies outside the staging root, so a test can create it later and bring a dangling
    // link to life.
    const fs::path target = home_.path() / ("w-" + name);
    if (!dangling) fs::create_directories(target);
    const fs::path link = root_ / "3_final" / name / "active";
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    return link;
  }
  testkit::TempHome home_;
  // Declared after `home_` because members are initialized in declaration order and this one reads
  // home_.path().
  fs::path root_ = home_.path() / "stage";
};

TEST_F(ServePathTest, OverrideRule) {
  struct Case {
    const char* value;  // nullptr: unset
    bool stored;
    // Only "0" and "false" in the letter cases listed turn staging off. Other set values turn it
    // on whatever is stored, even "off", "no" and "false " with its trailing space. Unset keeps
    // the stored value.
    bool on;
  } cases[] = {{nullptr, true, true},  {nullptr, false, false}, {"0", true, false},
               {"1", false, true},     {"x", false, true},      {"FALSE", true, false},
               {"False", true, false}, {"false ", true, true},  {"off", true, true},
               {"no", true, true},     {"00", true, true},      {"", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VESK_RAZIDUVO_ENABLED", c.value, 1);
    } else {
      ::unsetenv("VESK_RAZIDUVO_ENABLED");
    }
    EXPECT_EQ(config::effective_enabled::effective_enabled(c.stored), c.on);
  }
}

TEST_F(ServePathTest, SlotOrderAndDanglingLinks) {
  testkit::write_file(root_ / "raziduvo.toml", "enabled = true\nactive_model = \"best\"\n");
  // Staging is on but no slot exists yet, so there is nothing to serve.
  EXPECT_EQ(serve_path::active_served_path::active_served_path(), std::nullopt);
  const fs::path automatic = slot("_auto");
  EXPECT_EQ(serve_path::active_served_path::active_served_path(), automatic);
  slot("best", /*dangling=*/true);
  // The configured slot is tried first, but its target is missing, so the automatic slot still
  // wins.
  EXPECT_EQ(serve_path::active_served_path::active_served_path(), automatic);
  // Creating the target makes the same link resolve. The configuration has not changed, so no
  // invalidation is needed.
  fs::create_directories(home_.path() / "w-best");
  EXPECT_EQ(serve_path::active_served_path::active_served_path(), root_ / "3_final" / "best" / "active");
}

TEST_F(ServePathTest, OffOrUnreadableGivesNone) {
  slot("_auto");
  testkit::write_file(root_ / "raziduvo.toml", "enabled = false\n");
  EXPECT_EQ(serve_path::active_served_path::active_served_path(), std::nullopt);
  ::setenv("VESK_RAZIDUVO_ENABLED", "1", 1);
  config::invalidate::invalidate();  // the cache holds the state of its first load
  EXPECT_NE(serve_path::active_served_path::active_served_path(), std::nullopt);
  // A quoted "yes" is a string, not a boolean, so the load fails and no path is served.
  testkit::write_file(root_ / "raziduvo.toml", "enabled = \"yes\"\n");
  config::invalidate::invalidate();
  EXPECT_EQ(serve_path::active_served_path::active_served_path(), std::nullopt);
  EXPECT_TRUE(config::enabled::enabled());  // a bad file stores off; the variable still turns it on
}

TEST_F(ServePathTest, ConfiguredFinalLaneAndRoot) {
  // A relative lane is joined to the root, so the slot is looked up under `served` instead of the
  // default `3_final`.
  testkit::write_file(root_ / "raziduvo.toml", "enabled = true\n[lanes]\nfinal = \"served\"\n");
  const fs::path target = home_.path() / "w";
  fs::create_directories(target);
  fs::create_directories(root_ / "served" / "_auto");
  fs::create_directory_symlink(target, root_ / "served" / "_auto" / "active");
  EXPECT_EQ(serve_path::active_served_path::active_served_path(), root_ / "served" / "_auto" / "active");

  ::unsetenv("VESK_RAZIDUVO_ROOT");
  testkit::write_file(home_.path() / ".vesk" / "model-roots.toml", "raziduvo_root = \"~/stage\"\n");
  // The roots file was written behind the cache's back, so the cache is dropped before the root is
  // read again.
  model_catalog::roots::invalidate();
  EXPECT_EQ(paths::raziduvo_root(), root_);
  ::setenv("VESK_RAZIDUVO_ROOT", "~/literal", 1);
  // The variable wins over the roots file and its "~" is kept as is, while the file's "~" was
  // expanded to the home directory.
  EXPECT_EQ(paths::raziduvo_root(), fs::path("~/literal"));
}

}  // namespace
}  // namespace vesk::raziduvo
