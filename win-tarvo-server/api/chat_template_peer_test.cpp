// Re-renders the golden conversations with the reference template engine and checks that the
// committed fixture is what it produces today.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testkit/temp_home.h"

namespace {

TEST(ReferenceRendering, FixtureIsCurrent) {
  const std::filesystem::path root = testkit::source_dir();
  if (!std::filesystem::exists(root / "tests/ref/node_modules/@huggingface/jinja"))
    GTEST_SKIP() << "reference packages not installed (run scripts/ref.sh)";
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";
  testkit::TempDir dir;
  const std::filesystem::path out = dir.path() / "rendered.json";
  const std::string cmd =
      "node '" + (root / "tests/ref/render_templates.mjs").string() + "' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(testkit::read_file(out),
            testkit::read_file(root / "win-tarvo-server/api/testdata/rendered_prompts.json"));
}

}  // namespace
