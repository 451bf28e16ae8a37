// The brand record and its prefix lookup.
#include "vesk/repl/widgets/brand/brand.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::repl::widgets::brand {
namespace {

class Brand : public ::testing::Test {
 protected:
  testkit::TempHome home_;
};

TEST_F(Brand, CompiledInRecord) {
  EXPECT_EQ(name(), "Vesk Code");
  EXPECT_EQ(val("word"), "VESK");
  EXPECT_EQ(val("config_dir"), ".vesk");
  EXPECT_FALSE(val("bundle_id").empty());
  EXPECT_EQ(val("missing"), "");
  // No theme line: the red theme and its accent.
  EXPECT_EQ(theme(), "red");
  EXPECT_EQ(accent_rgb(), (std::array<std::uint8_t, 3>{200, 0, 0}));
}

TEST_F(Brand, ValueRules) {
  struct Case {
    std::string record, key, value;
  } cases[] = {
      {"name = \"A\"\n", "name", "A"},
      {"   name=\"A\"  # note\n", "name", "A"},
      // A plain prefix test: the first line starting with the key wins.
      {"names = \"plural\"\nname = \"one\"\n", "name", "plural"},
      {"name\nname = \"later\"\n", "name", ""},  // the first match has no "="
      {"name = a=b\n", "name", "a"},             // up to the next "="
      {"name = \"\"q\"\"\n", "name", "q"},       // all surrounding quotes go
      {"# name = \"c\"\nword = \"W\"", "word", "W"},
      {"other = 1\n", "name", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(val_in(c.record, c.key), c.value) << c.record;
  EXPECT_EQ(theme_in("name = \"x\"\n"), "red");
  EXPECT_EQ(theme_in("theme = \"blue\"\n"), "blue");
}

}  // namespace
}  // namespace vesk::repl::widgets::brand
