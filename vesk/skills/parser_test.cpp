// Descriptions from SKILL.md texts, their cut for display, and plugin manifests.
#include "vesk/skills/parser.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/skills/discover.h"

namespace vesk::skills {
namespace {
namespace fs = std::filesystem;

// Each text goes through parse_description from a real file, so the file reading, the front matter
// and the fall-back to the first content line are checked together. Surrounding quotes go even
// when they are mixed, while a doubled quote inside the value stays doubled.
TEST(Description, FromSkillFiles) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Only a value ending in "|" or ">" hands over to the lines below it; "|-" ends in neither and
  // comes back as the description itself. An empty value counts as none, so the key line
  // "description:" is then returned as content.
  const Case cases[] = {
      {"---\nname: x\ndescription: \"Reviews code\"\n---\nbody\n", "Reviews code"},
      {"---\r\ndescription: 'it''s'\r\n---\r\n", "it''s"},
      {"---\ndescription: \"'mixed\"'\n---\n", "mixed"},
      {"---\ndescription: >\n  First line\n  second line\n---\n", "First line"},
      {"---\ndescription: |\n\n  After a blank\n---\n", "After a blank"},
      // The closing fence comes before any block line: the key line itself is the first
      // content line.
      {"---\ndescription: |\n---\n", "description: |"},
      {"---\ndescription: |-\n  kept\n---\n", "|-"},
      {"---\nname: x\n---\n# Heading\nbody line\n", "name: x"},
      {"# Heading\n\nDoes things\n", "Does things"},
      {"# One\n\n## Two\n   \n", std::nullopt},
      {"", std::nullopt},
      {"---\ndescription:\n---\nlater\n", "description:"},
      {"---\n  nested:\n    description: deep one\n---\n", "deep one"},
      {"---", std::nullopt},
      {"  ---  \ndescription:   padded  \n", "padded"},
      {"---\nname: x\n", "name: x"},
      {"Plain first line\n---\ndescription: ignored\n", "Plain first line"},
      {"\xC2\xA0 Spaced \xE3\x80\x80\n", "Spaced"},
  };
  testkit::TempDir dir;
  for (const Case& c : cases) {
    testkit::write_file(dir.path() / "SKILL.md", c.text);
    EXPECT_EQ(parse_description(dir.path() / "SKILL.md"), c.want) << c.text;
  }
  EXPECT_EQ(parse_description(dir.path() / "missing.md"), std::nullopt);
  // The byte 0xFF occurs in no UTF-8 sequence, so the whole file is refused instead of being read
  // up to that byte.
  testkit::write_file(dir.path() / "SKILL.md", "bad \xFF byte\n");
  EXPECT_EQ(parse_description(dir.path() / "SKILL.md"), std::nullopt);
}

TEST(Description, BlockScalarAndFrontMatterParts) {
  // The search ends at the closing fence: a "description:" line in the body does not count.
  EXPECT_EQ(from_frontmatter("---\nname: x\n---\ndescription: after\n"), std::nullopt);
  EXPECT_EQ(from_raw("description: >\n\n  one\n  two\n"), "one");
  // A fence straight after the key line gives none, not the text of the fence.
  EXPECT_EQ(from_raw("description: >\n---\n"), std::nullopt);
  EXPECT_EQ(from_raw("description: x\n  one\n"), std::nullopt);
  EXPECT_EQ(first_content_line("---\n#x\n\n  y  \n"), "y");
}

TEST(Description, TruncatesAtCharactersNotBytes) {
  const std::string exact(1024, 'a');
  EXPECT_EQ(truncate_desc(exact), exact);
  // One character over the limit costs two: 1025 become 1023 plus "…", which is 1024 again.
  const std::string over = std::string(1024, 'b') + "c";
  EXPECT_EQ(truncate_desc(over), std::string(1023, 'b') + "…");
  // "é" takes two bytes in UTF-8, so 1025 of them are 2050 bytes; a byte count would cut far too
  // early.
  std::string wide;
  for (int i = 0; i < 1025; ++i) wide += "é";
  std::string want;
  for (int i = 0; i < 1023; ++i) want += "é";
  EXPECT_EQ(truncate_desc(wide), want + "…");
  EXPECT_EQ(truncate_desc(""), "");
}

TEST(Manifest, PluginTomlCases) {
  struct Case {
    const char* file;  // null: no plugin.toml
    std::optional<PluginManifest> want;
  };
  // A missing name falls back to the directory's, and unknown keys are ignored. A value of the
  // wrong type, broken TOML or invalid UTF-8 rejects the whole manifest.
  const Case cases[] = {
      {nullptr, PluginManifest{"tool", std::nullopt, std::nullopt}},
      {"", PluginManifest{"tool", std::nullopt, std::nullopt}},
      {"name = \"Other\"\nversion = \"1.2\"\ndescription = \"d\"\nextra = 3\n",
       PluginManifest{"Other", "1.2", "d"}},
      {"version = \"2\"\n", PluginManifest{"tool", "2", std::nullopt}},
      {"name = 3\n", std::nullopt},
      {"version = [\"1\"]\n", std::nullopt},
      {"name = \n", std::nullopt},
      {"\xFF = 1\n", std::nullopt},
  };
  testkit::TempDir root;
  const fs::path dir = root.path() / "tool";
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.file) testkit::write_file(dir / "plugin.toml", c.file);
    EXPECT_EQ(discover::load_plugin_manifest(dir), c.want) << (c.file ? c.file : "(none)");
  }
  // The path "/" has no last component that could serve as the name.
  EXPECT_EQ(discover::load_plugin_manifest("/"), std::nullopt);
  // A directory named plugin.toml is not a manifest file.
  fs::remove_all(dir);
  fs::create_directories(dir / "plugin.toml");
  EXPECT_EQ(discover::load_plugin_manifest(dir), (PluginManifest{"tool", {}, {}}));
}

}  // namespace
}  // namespace vesk::skills
