// The formats table: the first lookup seeds the user's file, edits take effect at once, and a
// faulty file falls back to the built-in table without being touched.
#include "vesk/model_files/formats/formats.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::model_catalog::formats {
namespace {

// Checks the formats lookups through their public functions, with the user's file in a temporary
// home folder. One test starts without a file and watches the first lookup create it; the other
// writes edited, partial and faulty texts and compares two lookups with what the user's text or
// the built-in table would answer. No cache has to be dropped between steps, because a lookup
// reads the file again.
class FormatsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.path() / ".vesk" / "formats" / "formats.toml"; }
  testkit::TempHome home_;
};

TEST_F(FormatsTest, FirstLookupWritesTheBuiltInText) {
  // Size and line count pin the built-in text, so a change to that text must update both numbers.
  EXPECT_EQ(builtin_text().size(), 1745u);
  EXPECT_EQ(std::count(builtin_text().begin(), builtin_text().end(), '\n'), 33);
  // This lookup creates the file, so it must come before the read below.
  EXPECT_EQ(group_for("gguf"), "LM Studio");
  EXPECT_EQ(testkit::read_file(file()), builtin_text());
  // Format ids match by exact case: "GGUF" finds no row and takes the default group.
  EXPECT_EQ(group_for("GGUF"), "Local");
  EXPECT_EQ(group_for("safetensors"), "MLX");
  EXPECT_EQ(family_of_group("MLX"), "mlx");
  EXPECT_EQ(family_of_group("Nobody"), "mlx");
  EXPECT_EQ(engines("mlx"),
            (std::pair<std::string, std::optional<std::string>>{"mlx", "lmstudio"}));
  EXPECT_EQ(engines("llama").second, std::nullopt);
  EXPECT_EQ(engines("none"), (std::pair<std::string, std::optional<std::string>>{"lmstudio", {}}));
  testkit::write_file(file(), "# mine\n");
  (void)table();
  EXPECT_EQ(testkit::read_file(file()), "# mine\n") << "an existing file is never overwritten";
}

TEST_F(FormatsTest, UserFileRules) {
  struct Case {
    const char* what;
    std::string text;
    std::string gguf_group;   // group_for("gguf")
    std::string mlx_factory;  // engines("mlx").first
  };
  const std::string family = "[family.mlx]\nfactory = \"mine\"\n";
  // "LM Studio" with "mlx" means the whole text was rejected, even where its gguf row says "GG";
  // "Local" or "lmstudio" means the text was accepted and only that row is missing.
  const std::vector<Case> cases = {
      {"edit seen", "[format.gguf]\ngroup = \"GG\"\nfamily = \"llama\"\n" + family, "GG", "mine"},
      {"no family table", "[format.gguf]\ngroup = \"GG\"\nfamily = \"llama\"\n", "LM Studio",
       "mlx"},
      {"empty family table", "[format.gguf]\ngroup = \"GG\"\nfamily = \"llama\"\n[family]\n", "GG",
       "lmstudio"},
      {"row without family", "[format.gguf]\ngroup = \"GG\"\n" + family, "LM Studio", "mlx"},
      {"unknown key", "[format.gguf]\ngroup = \"GG\"\nfamily = \"l\"\nnote = 1\n" + family, "GG",
       "mine"},
      {"no default row", "[format.x]\ngroup = \"X\"\nfamily = \"l\"\n" + family, "Local", "mine"},
      {"empty format map", "[format]\n" + family, "Local", "mine"},
      {"not toml", "[[[", "LM Studio", "mlx"},
  };
  for (const Case& c : cases) {
    testkit::write_file(file(), c.text);
    EXPECT_EQ(group_for("gguf"), c.gguf_group) << c.what;
    EXPECT_EQ(engines("mlx").first, c.mlx_factory) << c.what;
    EXPECT_EQ(testkit::read_file(file()), c.text) << c.what;
  }
}

}  // namespace
}  // namespace vesk::model_catalog::formats
