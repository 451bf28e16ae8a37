// Tests of plan.md files.
#include "vesk/session/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"

namespace vesk::plan {
namespace {

namespace fs = std::filesystem;

// Takes one plan.md in a temporary home through reading, rewriting and removal, then tries a
// directory that does not exist. The steps share that file, so their order matters: the permission
// check relies on the file left by the last table row.
TEST(Plan, ReadWriteRemove) {
  testkit::TempHome home;
  const fs::path d = home.path();
  struct Case {
    std::optional<std::string> file;  // none: no plan.md
    std::optional<std::string> read;
  } cases[] = {{std::nullopt, std::nullopt},
               {"", ""},
               {"# Plan\n- step\n", "# Plan\n- step\n"},
               {"bad \xc3\x28", std::nullopt}};
  for (const auto& c : cases) {
    fs::remove(d / "plan.md");
    if (c.file) testkit::write_file(d / "plan.md", *c.file);
    auto p = Plan::read(d);
    EXPECT_EQ(p ? std::optional(p->content) : std::nullopt, c.read);
    // Existing and readable differ in the last row: 0xC3 opens a two-byte sequence that 0x28
    // cannot continue.
    EXPECT_EQ(Plan::exists(d), c.file.has_value());
  }

  Plan p = Plan::create(d);
  EXPECT_EQ(p.path, d / "plan.md");
  p.content = "new";
  ::chmod((d / "plan.md").c_str(), 0600);
  ASSERT_TRUE(p.write());
  EXPECT_EQ(Plan::read(d)->content, "new");
  // The mode set before the write must survive the replacement.
  EXPECT_EQ(fs::status(d / "plan.md").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(Plan::remove(d));
  EXPECT_FALSE(Plan::exists(d));
  EXPECT_EQ(Plan::remove(d).error(), std::errc::no_such_file_or_directory);

  Plan missing = Plan::create(d / "nowhere");
  EXPECT_EQ(missing.write().error(), std::errc::no_such_file_or_directory);
  // A failed write must not create the directory.
  EXPECT_FALSE(fs::exists(d / "nowhere"));
}

}  // namespace
}  // namespace vesk::plan
