// The fuse tool's stand-in writes a servable copy of the base; a missing or failing tool errs.
#include "vesk/autotune/fuse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::raziduvo::ops::autotune {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  // A file that cannot be opened gives an empty string, so a missing copy shows up as a mismatch
  // with "{}".
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Fuse, WritesAServableCopyOrFails) {
  testkit::TempHome home;
  const fs::path base = home.path() / "base";
  testkit::write_file(base / "config.json", "{}");
  const fs::path adapters = home.path() / "m-lora";
  fs::create_directories(adapters);
  const fs::path out = home.path() / "m-fused-1";
  {
    testkit::ScopedEnv path("PATH", "/usr/bin:/bin");
    auto missing = fuse::run(base.string(), adapters, out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              "spawn mlx_lm.fuse: No such file or directory (os error 2) (is mlx-lm installed?)");
  }
  const std::string standins = (testkit::source_dir() / "vesk/train/testdata/bin").string();
  testkit::ScopedEnv path("PATH", (standins + ":/usr/bin:/bin").c_str());
  ASSERT_TRUE(fuse::run(base.string(), adapters, out));
  EXPECT_EQ(read(out / "config.json"), "{}");
  testkit::ScopedEnv failing("STANDIN_FUSE_EXIT", "3");
  auto r = fuse::run(base.string(), adapters, home.path() / "other");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "mlx_lm.fuse exited exit code: 3");
  // The failing run gets a new name because `out` already exists from the successful one.
  EXPECT_FALSE(fs::exists(home.path() / "other"));
}

}  // namespace
}  // namespace vesk::raziduvo::ops::autotune
